// Running a program for its output with a time limit, on POSIX hosts.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/platform/process.hpp"

using namespace lumitrove::platform;
using namespace std::chrono_literals;

TEST(Process, RunCommandKeepsToItsLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // for sh -c
        bool timedOut;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {"ends in time", {"-c", "echo hello; exit 3"}, false, 3, "hello\n"},
        {"runs past the limit", {"-c", "echo started; exec sleep 60"}, true, -1, "started\n"},
        // The shell waits for its child, which holds the output open as well.
        {"its child runs past the limit", {"-c", "echo started; sleep 60; echo never"}, true, -1, "started\n"},
        // The program ends; what it left behind would keep the output open for a minute.
        {"leaves a child behind", {"-c", "sleep 60 & echo left"}, false, 0, "left\n"},
        {"closes its output and runs on", {"-c", "exec >/dev/null 2>&1; sleep 60"}, true, -1, ""},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto r = runCommand("sh", c.args, 1s);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->timedOut, c.timedOut) << c.name;
        EXPECT_EQ(r->exitStatus, c.status) << c.name;
        EXPECT_EQ(r->output, c.output) << c.name;
        // Far below the sleeps' minute: nothing kept the run waiting past its limit.
        EXPECT_LT(took, 30s) << c.name;
    }
}

TEST(Process, RunCommandWithALimitReportsAMissingProgram) {
    auto r = runCommand("no-such-tool-anywhere", {}, 5s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("no-such-tool-anywhere"), std::string::npos) << r.error().message();
}
