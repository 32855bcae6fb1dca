// The agent under systemd: its readiness and stop reach the notification socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/companions/agent_program.hpp"
#include "tests/companions/test_util.hpp"

namespace lumitrove::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST_F(AgentProgram, RunsUnderTheServiceManagerUntilStopped) {
    // A stand-in for systemd's notification socket.
    fs::path sockPath = tmp / "notify";
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto receive = [&] {
        char buf[256];
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    testutil::writeFile(data / "Lumitrove" / "LOR" / "config.json", R"({"autoUpdate": true, "updateURL": "https://127.0.0.1:1/v"})");

    std::string program = testutil::binPath("lumitrove-agent").string();
    std::string pdEnv = "ProgramData=" + data.string(), notifyEnv = "NOTIFY_SOCKET=" + sockPath.string();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ProgramData", data.c_str(), 1);
        ::setenv("NOTIFY_SOCKET", sockPath.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), "ignored-argument", nullptr);
        ::_exit(127);
    }
    std::string msg;
    for (int i = 0; i < 5 && msg.find("READY=1") == std::string::npos; ++i) msg = receive();
    EXPECT_THAT(msg, HasSubstr("READY=1"));
    // The first-run set-up follows readiness on a thread of its own; a stop before it ends would
    // (rightly) leave no marker.
    for (int i = 0; i < 200 && logText().find("First-run set-up done") == std::string::npos; ++i) ::usleep(50000);
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 5 && msg.find("STOPPING=1") == std::string::npos; ++i) msg = receive();
    EXPECT_THAT(msg, HasSubstr("STOPPING=1"));
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(sock);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(fs::exists(data / "Lumitrove" / "LOR" / ".configured"));
    auto text = logText();
    EXPECT_THAT(text, HasSubstr("First-run set-up, restart task: Skipped schtasks"));
    // Under systemd the unit's own restart settings are checked; a host without systemd says so.
    EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("Service recovery: the systemd unit lumitrove-agent.service restarts"),
                                       HasSubstr("Cannot set the service's recovery, so a failed service is not restarted: ")));
    EXPECT_FALSE(fs::exists(data / "Lumitrove" / "LOR" / "update-state.json"));
}

}  // namespace
}  // namespace lumitrove::agent
