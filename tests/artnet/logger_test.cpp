#include "internal/artnet/logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tests/support/env.hpp"

namespace lumitrove::artnet {
namespace {

class QuietLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumitrove::testing::useUtcLocalTime();
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        if (out_) std::fclose(out_);
    }
    std::string drain() {
        std::rewind(out_);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) out.append(buf, n);
        return out;
    }
    std::FILE* out_ = nullptr;
};

TEST_F(QuietLoggerTest, LineFormat) {
    using namespace std::chrono;
    auto t = sys_days{year{2025} / 1 / 31} + 18h + 4min + 5s + 123456us;
    EXPECT_EQ(formatQuietLine(t, LogLevel::Error, "failed to open socket",
                              {{"type", "Node"}, {"error", "address already in use"}}),
              "time=\"2025-01-31 18:04:05.1234\" level=error msg=\"failed to open socket\" "
              "error=\"address already in use\" type=Node\n");
    EXPECT_EQ(formatQuietLine(sys_days{year{2025} / 1 / 1}, LogLevel::Warn, "x\"y", {{"data", "[1 2]"}, {"k", ""}}),
              "time=\"2025-01-01 00:00:00.0000\" level=warning msg=\"x\\\"y\" data=\"[1 2]\" k=\"\"\n");
}

TEST_F(QuietLoggerTest, PassesOnlyErrorLinesWithTheirBoundFields) {
    auto log = newQuietArtNetLogger(out_)->With({{"type", "Node"}});
    log->Debug("received packet", {{"bytes", "19"}});
    log->Info("node started");
    log->Warn("failed to parse packet: bad");
    log->Printf("value %d", 3);
    log->Error("failed to read from socket: boom", {{"src", "10.0.0.1"}});
    auto out = drain();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("level=error msg=\"failed to read from socket: boom\" src=10.0.0.1 type=Node\n"),
              std::string::npos)
        << out;
}

TEST(ArtNetLoggerTest, WithBindsFieldsAndLineFieldsWin) {
    std::vector<std::pair<std::string, Fields>> got;
    auto root = NewLogger([&](LogLevel, std::string_view m, const Fields& f) { got.emplace_back(std::string(m), f); },
                          LogLevel::Info);
    auto child = root->With({{"type", "Node"}, {"a", "1"}});
    auto grandchild = child->With({{"a", "2"}});
    grandchild->Info("m1", {{"b", "3"}});
    child->Debug("dropped");
    child->Printf("n=%d s=%s", 42, "x");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second, (Fields{{"type", "Node"}, {"a", "2"}, {"b", "3"}}));
    EXPECT_EQ(got[1].first, "n=42 s=x");
    EXPECT_EQ(got[1].second, (Fields{{"type", "Node"}, {"a", "1"}}));
}

}  // namespace
}  // namespace lumitrove::artnet
