#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/core/runtime/log.hpp"
#include "internal/platform/std_io.hpp"
#include "tests/support/temp_dir.hpp"

using namespace lumitrove;
using namespace std::chrono_literals;

TEST(GoDuration, FormatsLikeGo) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* want;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1500ns, "1.5\xC2\xB5s"},
        {250ms, "250ms"},
        {1500us, "1.5ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {2min + 30s, "2m30s"},
        {1h, "1h0m0s"},
        {26h + 3min + 4s + 5ms, "26h3m4.005s"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatGoDuration(c.d), c.want) << c.d.count();
}

TEST(GoFloat, FormatsLikePercentV) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {0, "0"}, {1, "1"}, {1.5, "1.5"}, {-2.25, "-2.25"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {123456789, "1.23456789e+08"}, {1e6, "1e+06"}, {123456, "123456"}, {100, "100"}, {3.125, "3.125"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatGoFloat(c.v), c.want) << c.v;
}

TEST(CustomLine, RendersAttributesInOrderWithTrailingSpace) {
    auto at = [](std::vector<LogValue> args) { return pairAttrs(std::move(args)); };
    struct Case {
        Level level;
        std::string msg;
        std::vector<Attr> attrs;
        std::string want;
    } cases[] = {
        {Level::Info, "Platform detected", at({"platform", "LOR"}), "INFO Platform detected platform=LOR "},
        {Level::Info, "Core: Starting...", {}, "INFO Core: Starting... "},
        {Level::Warn, "Two", at({"a", 1, "b", true}), "WARN Two a=1 b=true "},
        {Level::Error, "Odd", at({"a", "x", "unpaired"}), "ERROR Odd a=x unpaired "},
        {Level::Debug, "Dur", at({"took", std::chrono::milliseconds(1500)}), "DEBUG Dur took=1.5s "},
        {Level::Error, "Err", at({"error", Error("boom: bad")}), "ERROR Err error=boom: bad "},
        {Level::Info, "Spaced key", at({"Specified Level", "warn"}), "INFO Spaced key Specified Level=warn "},
        {Level::Info, "Lone", at({42}), "INFO Lone 42 "},
    };
    for (const auto& c : cases) {
        Record r{std::chrono::system_clock::now(), c.level, c.msg, c.attrs};
        EXPECT_EQ(formatCustomLineNoTime(r), c.want);
        auto full = formatCustomLine(r);
        // "YYYY/MM/DD HH:MM:SS " then the rest and a newline.
        ASSERT_GT(full.size(), 20u);
        EXPECT_EQ(full[4], '/');
        EXPECT_EQ(full[13], ':');
        EXPECT_EQ(full.substr(20), c.want + "\n");
    }
}

TEST(CustomHandler, FiltersByTheSharedLevel) {
    auto level = std::make_shared<LevelVar>(Level::Info);
    std::vector<std::string> out;
    Logger log(std::make_shared<CustomHandler>(level, [&](std::string_view l) { out.emplace_back(l); }));
    log.debug("hidden");
    log.info("shown");
    level->set(Level::Debug);
    log.debug("now shown");
    level->set(Level::Error);
    log.warn("hidden again");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].find("INFO shown \n"), std::string::npos);
    EXPECT_NE(out[1].find("DEBUG now shown \n"), std::string::npos);
}

TEST(TextLine, QuotesValuesThatNeedIt) {
    Record r{std::chrono::system_clock::now(), Level::Info, "Windows LOR logging initialized",
             pairAttrs({"logPath", "/a b/c.log", "pid", 7})};
    auto line = formatTextLine(r);
    EXPECT_EQ(line.substr(0, 5), "time=");
    EXPECT_NE(line.find(" level=INFO msg=\"Windows LOR logging initialized\" logPath=\"/a b/c.log\" pid=7\n"),
              std::string::npos)
        << line;
}

// The connector's log is reached through more than one descriptor (standard error and the plain
// logger's), from many threads at once. Every line written must be in the file afterwards: Wine
// appends through a handle by finding the end and then writing, so two writes at once could land
// in the same place.
TEST(LogFile, LinesWrittenAtOnceThroughTwoDescriptorsAreAllKept) {
    lumitrove::testing::TempDir tmp;
    const auto file = tmp / "connector.log";
    auto a = platform::openAppend(file);
    auto b = platform::openAppend(file);
    ASSERT_TRUE(a && b);
    Logger structured(std::make_shared<CustomHandler>(std::make_shared<LevelVar>(Level::Info), fdWriter(*a)));
    PlainLogger plain(*b);
    constexpr int kLines = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text = "writer " + std::to_string(t) + " line " + std::to_string(i);
                if (t % 2) plain.print(text);
                else structured.info(text);
            }
        });
    }
    for (auto& w : writers) w.join();
    platform::closeFile(*a);
    platform::closeFile(*b);
    const std::string all = lumitrove::testing::readFile(file);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4 * kLines);
    for (int t = 0; t < 4; ++t) {
        const std::string last = "writer " + std::to_string(t) + " line " + std::to_string(kLines - 1);
        EXPECT_NE(all.find(last), std::string::npos) << last;
    }
}
