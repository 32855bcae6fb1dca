// The tray's host facilities away from Windows: ending processes by program name, and the menu
// served on the terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "internal/platform/process.hpp"
#include "tests/companions/test_util.hpp"
#include "tests/support/process.hpp"

namespace lumitrove::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(TrayProcesses, EndsEveryProcessOfTheProgramByName) {
    // Two stand-in connectors under a name of their own, so nothing else on the machine is touched.
    testutil::TempDir tmp;
    fs::path prog = tmp / "lt-tray-victim";
    fs::copy_file("/bin/sleep", prog);
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        auto pid = platform::startDetached(prog, {"30"}, tmp.path());
        ASSERT_TRUE(pid.ok()) << pid.error().message();
        pids.push_back(*pid);
    }
    // Another session's (here: another user's) are left alone.
    auto elsewhere = platform::endProcessesByName("lt-tray-victim", false, ::getuid() + 1);
    EXPECT_EQ(elsewhere.exitStatus, 128) << elsewhere.output;
    auto r = platform::endProcessesByName("lt-tray-victim", false, ::getuid());
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    for (pid_t pid : pids) {
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            // Ended once it is reaped or a zombie waiting for its new parent to reap it.
            auto stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
            auto close = stat.rfind(')');
            gone = stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << pid;
    }
    EXPECT_EQ(platform::endProcessesByName("lt-tray-victim", true).exitStatus, 128);
}

// Away from Windows the tray's menu is served on the terminal: the program shows it, takes choices
// and runs their actions. (Quit is left out: it ends every connector process on the machine.)
TEST(TrayProgram, ServesItsMenuOnTheTerminal) {
    testutil::TempDir tmp;
    const fs::path out = tmp.path() / "out.txt";
    lumitrove::testing::Process tray(testutil::binPath("lumitrove-tray"), {},
                                     {{"PATH", "/usr/bin:/bin"},
                                      {"ProgramData", tmp.path().string()},
                                      {"LUMITROVE_TRAY_MENU", "stdio"}},
                                     {}, {out, true});
    ASSERT_TRUE(lumitrove::testing::waitForText(out, "Type an item's number")) << lumitrove::testing::readFile(out);
    tray.writeLine("1");
    tray.writeLine("nine");
    tray.writeLine("4");
    const fs::path log = tmp.path() / "Lumitrove/LOR/logs/tray.log";
    auto logged = [&] {
        return lumitrove::testing::readFile(out) + lumitrove::testing::readFile(log);
    };
    for (int i = 0; i < 250 && logged().find("Checking for updates...") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = lumitrove::testing::readFile(out);
    EXPECT_THAT(text, HasSubstr("Lumitrove LOR Connector\n  1. Status: Checking...  (Service status)  [not selectable]\n"));
    EXPECT_THAT(text, HasSubstr("  6. Quit  (Quit the tray application)\n"));
    EXPECT_THAT(text, HasSubstr("item 1 cannot be chosen\n\"nine\" is not an item number\n"));
    EXPECT_THAT(logged(), HasSubstr("Checking for updates..."));
    EXPECT_TRUE(tray.running());
}

TEST(TrayProgram, SaysSoWithoutADesktopSession) {
    testutil::TempDir tmp;
    auto r = testutil::runProgram(testutil::binPath("lumitrove-tray"), {},
                                  {"ProgramData=" + tmp.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, ::testing::HasSubstr("no desktop session"));
}

}  // namespace
}  // namespace lumitrove::tray
