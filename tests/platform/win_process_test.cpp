// Starting programs hidden and ending them by image name, as the tray and the launcher do, and
// running a command for its output.
#include <boost/asio/io_context.hpp>  // Winsock before windows.h
#include <boost/asio/ip/tcp.hpp>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/process.hpp"
#include "internal/platform/process_info.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/utf8_path.hpp"

using namespace lumitrove;
using namespace lumitrove::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr char kProbe[] = "win_probe.exe";

fs::path probePath() { return executablePath().parent_path() / kProbe; }

// Waits (bounded) for the probe's report file and returns its text.
std::string waitForReport(const fs::path& report) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(report);
        std::string line;
        if (std::getline(in, line) && !line.empty()) return line;
        std::this_thread::sleep_for(25ms);
    }
    return {};
}

bool processEnds(int pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return true;  // already gone
    bool ended = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

}  // namespace

TEST(WinProcess, ProgramFileNamesCarryExe) { EXPECT_EQ(programFileName("lumitrove-lor"), "lumitrove-lor.exe"); }

TEST(WinProcess, StartsHiddenWithNullStreamsAndEndsByImageName) {
    ASSERT_TRUE(fs::exists(probePath())) << pathToUtf8(probePath());
    const fs::path report = tempDir() / ("lt-probe-" + std::to_string(GetCurrentProcessId()) + ".txt");
    fs::remove(report);
    auto pid = startDetached(probePath(), {pathToUtf8(report)}, tempDir());
    ASSERT_TRUE(pid) << pid.error().message();
    // No console window, and standard output on the null device (a character device).
    EXPECT_EQ(waitForReport(report), "console-window=0 stdout-type=" + std::to_string(FILE_TYPE_CHAR));

    // A console program has no window to be asked to close: the polite end fails, as taskkill's.
    auto polite = endProcessesByName(kProbe, false);
    EXPECT_EQ(polite.exitStatus, 1) << polite.output;
    EXPECT_NE(polite.output.find("can only be terminated forcefully"), std::string::npos) << polite.output;

    // Another session's copies are that session's user's to end.
    auto elsewhere = endProcessesByName(kProbe, true, currentSession() + 1);
    EXPECT_EQ(elsewhere.exitStatus, 128) << elsewhere.output;
    auto forced = endProcessesByName(kProbe, true, currentSession());
    EXPECT_EQ(forced.exitStatus, 0) << forced.output;
    EXPECT_NE(forced.output.find("with PID " + std::to_string(*pid) + " has been terminated"), std::string::npos)
        << forced.output;
    EXPECT_TRUE(processEnds(*pid));
    fs::remove(report);

    auto none = endProcessesByName(kProbe, true);
    EXPECT_EQ(none.exitStatus, 128);
    EXPECT_EQ(none.output, "ERROR: The process \"win_probe.exe\" not found.\n");
}

TEST(WinProcess, ImageNamesMatchWithoutLetterCaseAndEndEveryCopy) {
    const fs::path dir = tempDir();
    std::vector<int> pids;
    for (int i = 0; i < 2; ++i) {
        auto pid = startDetached(probePath(), {pathToUtf8(dir / ("lt-probe-copy-" + std::to_string(i)))}, dir);
        ASSERT_TRUE(pid) << pid.error().message();
        pids.push_back(*pid);
    }
    auto r = endProcessesByName("WIN_PROBE.EXE", true);
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    for (int pid : pids) EXPECT_TRUE(processEnds(pid)) << pid;
    for (int i = 0; i < 2; ++i) fs::remove(dir / ("lt-probe-copy-" + std::to_string(i)));
}

TEST(WinProcess, StartingAMissingProgramFails) {
    auto pid = startDetached(probePath().parent_path() / "no-such-program.exe", {}, tempDir());
    ASSERT_FALSE(pid);
    EXPECT_NE(pid.error().message().find("no-such-program.exe"), std::string::npos) << pid.error().message();
}

TEST(WinProcess, RunCommandCapturesOutputAndExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;  // what the output starts with
    };
    const Case cases[] = {
        {{"/c", "echo hello"}, 0, "hello\r\n"},
        {{"/c", "echo to-stderr 1>&2 & exit 3"}, 3, "to-stderr "},
    };
    for (const auto& c : cases) {
        auto r = runCommand("cmd", c.args);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->exitStatus, c.status) << c.args[1];
        EXPECT_EQ(r->output.rfind(c.output, 0), 0u) << c.args[1] << ": " << r->output;
    }
    auto missing = runCommand("no-such-tool-anywhere", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "exec: \"no-such-tool-anywhere\": executable file not found in %PATH%");
}

// The sessions the tray and the page tell users apart by: a program started here runs in our
// session, and so does the far end of a loopback connection made here (checked on a real PC, see
// packaging/windows/CHECKLIST.md, where Wine cannot tell).
TEST(WinProcess, ProcessesAndLoopbackPeersCarryTheirSession) {
    DWORD own = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
    EXPECT_EQ(currentSession(), own);

    auto pid = startDetached(probePath(), {pathToUtf8(tempDir() / "lt-probe-session")}, tempDir());
    ASSERT_TRUE(pid) << pid.error().message();
    auto found = processesNamed("WIN_PROBE.EXE");
    endProcessesByName(kProbe, true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, *pid);
    EXPECT_EQ(found[0].session, own);
    EXPECT_TRUE(processesNamed(pathToUtf8(executablePath().filename())).empty()) << "this process counted itself";
    fs::remove(tempDir() / "lt-probe-session");

    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        ip::tcp::acceptor acceptor(io, {ip::make_address(address), 0});
        ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        ip::tcp::socket server = acceptor.accept();
        // Wine's connection table names no owning process, so it cannot tell (and the page keeps
        // the loopback rule alone); where the host tells, it must be our session.
        auto peer = tcpPeerSession(server.local_endpoint(), server.remote_endpoint());
        if (peer) {
            EXPECT_EQ(*peer, own);
        }
        // A connection that does not exist names no one.
        EXPECT_FALSE(tcpPeerSession(server.local_endpoint(), {ip::make_address(address), 1}));
    }
}

TEST(WinProcess, RunCommandEndsAProgramAndWhatItStartedAtItsLimit) {
    // The probe sleeps a minute. Started directly, and from cmd.exe (whose child, left running,
    // would hold the output pipe open until it ends).
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const fs::path dir = tempDir() / ("lt-limit-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    const Case cases[] = {
        {pathToUtf8(probePath()), {pathToUtf8(dir / "direct.txt")}},
        {"cmd", {"/c", pathToUtf8(probePath()), pathToUtf8(dir / "child.txt")}},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto r = runCommand(c.program, c.args, 3s);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->timedOut) << c.program;
        EXPECT_EQ(r->exitStatus, -1);
        // Far below the probe's minute: nothing kept the run waiting past its limit.
        EXPECT_LT(took, 30s) << c.program;
    }
    EXPECT_EQ(endProcessesByName(kProbe, true).exitStatus, 128) << "a probe outlived its limit";
    auto quick = runCommand("cmd", {"/c", "exit 4"}, 30s);
    ASSERT_TRUE(quick) << quick.error().message();
    EXPECT_FALSE(quick->timedOut);
    EXPECT_EQ(quick->exitStatus, 4);
    fs::remove_all(dir);
}

// An inheritable handle, as Asio's sockets are (the page's listener, the Art-Net port), must not
// reach a started program: a connector's successor that inherited the listener would hold its own
// page's port. The probe says whether the handle reaches it, for both ways of starting a program.
TEST(WinProcess, StartedProgramsInheritOnlyTheirStandardHandles) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE event = CreateEventW(&inheritable, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    const std::string number = std::to_string(reinterpret_cast<uintptr_t>(event));
    const fs::path dir = tempDir();
    const std::string pid = std::to_string(GetCurrentProcessId());

    const fs::path detached = dir / ("lt-probe-inherit-" + pid + ".txt");
    fs::remove(detached);
    auto started = startDetached(probePath(), {pathToUtf8(detached), number, "exit"}, dir);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(waitForReport(detached), "console-window=0 stdout-type=" + std::to_string(FILE_TYPE_CHAR) +
                                           " handle-open=0");

    const fs::path command = dir / ("lt-probe-inherit-command-" + pid + ".txt");
    fs::remove(command);
    auto r = runCommand(pathToUtf8(probePath()), {pathToUtf8(command), number, "exit"}, 30s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(waitForReport(command), "console-window=0 stdout-type=" + std::to_string(FILE_TYPE_PIPE) +
                                          " handle-open=0");
    CloseHandle(event);
    fs::remove(detached);
    fs::remove(command);
}
