#pragma once
// A copy of the launcher in a scratch folder, with its own program data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/companions/test_util.hpp"

namespace lumitrove::launcher {

class LauncherProgram : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::filesystem::path dir = tmp / "app";
    std::filesystem::path data = tmp / "data";
    std::filesystem::path launcher = dir / (std::string("lumitrove-launch") + testutil::kProgramSuffix);

    void SetUp() override {
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(testutil::binPath("lumitrove-launch"), launcher);
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> out;
        std::istringstream in(testutil::readFile(data / "Lumitrove" / "LOR" / "logs" / "launcher.log"));
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            out.push_back(l);
        }
        return out;
    }

    // A stand-in started by the launcher runs on its own: waits until its file holds `count` lines.
    std::string waitForLines(const std::filesystem::path& file, size_t count) const {
        for (int i = 0; i < 1000; ++i) {
            auto text = testutil::readFile(file);
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return testutil::readFile(file);
    }
};

// The launcher beside a stand-in connector of the host's kind that notes each start in `starts`,
// `linesPerStart` lines at a time (SetUp is the host's).
class LauncherStarts : public LauncherProgram {
protected:
    void SetUp() override;
    // Ends what the launcher started that is still running (the host's).
    void TearDown() override;

    // Runs the launcher without arguments and checks its exit and its two log lines; the started
    // process id as the log gives it, empty when a check failed.
    std::string launchOnce(const std::string& program) {
        auto r = testutil::runProgram(launcher, {}, {"ProgramData=" + data.string()});
        EXPECT_EQ(r.status, 0) << r.output;
        auto lines = logLines();
        if (lines.size() != 2) {
            ADD_FAILURE() << "launcher.log has " << lines.size() << " lines";
            return {};
        }
        // std::regex: GoogleTest's own expressions on Windows lack classes and counts.
        const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
        std::smatch first, second;
        EXPECT_TRUE(std::regex_match(lines[0], first, std::regex(stamp + "Lumitrove LOR Launcher starting from: (.*)")) &&
                    first[1] == dir.string())
            << lines[0];
        if (!std::regex_match(lines[1], second, std::regex(stamp + R"(Successfully launched (.*) \(PID: ([0-9]+)\))")) ||
            second[1] != program) {
            ADD_FAILURE() << lines[1];
            return {};
        }
        EXPECT_TRUE(std::filesystem::is_directory(data / "Lumitrove" / "LOR" / "logs"));
        return second[2];
    }
    std::filesystem::path starts;
    size_t linesPerStart = 1;
};

}  // namespace lumitrove::launcher
