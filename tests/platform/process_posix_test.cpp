// Running a program for its output with a time limit, on POSIX hosts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "internal/platform/process.hpp"
#include "tests/support/temp_dir.hpp"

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

// A socket opened without close-on-exec, as Asio opens the page's listener and the Art-Net port,
// must not reach a started program: a connector's successor that inherited the listener would
// hold its own page's port. Both ways of starting a program are checked; the program lists the
// descriptors it has.
TEST(Process, StartedProgramsGetOnlyTheStandardDescriptors) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 3);
    lumitrove::testing::TempDir tmp;
    const auto listing = tmp / "fds.txt";
    const std::string list = "ls /proc/$$/fd | sort -n | tr '\\n' ' '";

    auto pid = startDetached("/bin/sh", {"-c", list + " > '" + listing.string() + "'"}, tmp.path());
    ASSERT_TRUE(pid) << pid.error().message();
    ASSERT_TRUE(lumitrove::testing::waitForText(listing, " ")) << "no listing from the detached program";
    EXPECT_EQ(lumitrove::testing::readFile(listing), "0 1 2 ") << "socket " << socket;

    auto r = runCommand("sh", {"-c", list}, 10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, "0 1 2 ") << "socket " << socket;
    ::close(socket);
}
