#include "cmd/lumitrove-agent/agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/core/runtime/log.hpp"
#include "internal/platform/file_ops.hpp"

#include "tests/companions/recorded_events.hpp"
#include "tests/companions/agent_program.hpp"
#include "tests/companions/test_util.hpp"

namespace lumitrove::agent {
namespace {

namespace fs = std::filesystem;
using platform::ControlKind;
using platform::ServiceState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testutil::RecordedEvents;

struct ScriptedChannel : platform::ServiceChannel {
    std::deque<platform::ControlRequest> requests;
    std::vector<ServiceState> reports;
    // Holds the next request back until it returns true (the first-run set-up runs meanwhile).
    std::function<bool()> ready = [] { return true; };
    std::mutex mu;
    std::condition_variable changed;
    platform::ControlRequest next() override {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return ready(); });
        auto r = requests.front();
        requests.pop_front();
        return r;
    }
    void report(ServiceState s) override {
        std::lock_guard lock(mu);
        reports.push_back(s);
    }
    // Called by a test's fakes from the first-run thread, under the channel's lock.
    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mu);
        struct Notify {
            std::condition_variable& cv;
            ~Notify() { cv.notify_all(); }
        } notify{changed};
        return f();
    }
};

class AgentHostTest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    ManualClock clock;
    // Written by the first-run thread and read by the test: guarded by the channel's lock, or
    // read once the host has stopped.
    std::vector<std::string> log, tools;
    std::vector<platform::ServiceRecovery> recoveries;
    Result<std::string> recoveryResult = std::string("restart after 60 s, 60 s, 300 s");
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
    bool eventLogOpens = true;
    std::unique_ptr<winservice::Service> service;
    ScriptedChannel ch;
    // Stands in for the tool's run; the line it returns is the outcome the host logs.
    std::function<std::string(const std::string& program)> toolRun = [](const std::string& program) {
        return program + " exited with status 0 after 0.1 s";
    };

    AgentEnv env() {
        AgentEnv e;
        e.dataDir = tmp / "data";
        e.exeDir = "/opt/Lumitrove/LOR";
        e.privateDir = tmp / "data" / "updates";
        e.clock = &clock;
        e.log = [this](std::string_view l) { ch.locked([&] { log.emplace_back(l); }); };
        e.registerEventSource = [this](std::string_view s) -> Status {
            ch.locked([&] { tools.push_back("register " + std::string(s)); });
            return ok();
        };
        e.openEventLog = [this](std::string_view) -> Result<std::unique_ptr<platform::EventLog>> {
            if (!eventLogOpens) return Error("Access is denied.");
            auto ev = std::make_unique<RecordedEvents>();
            ev->lines = events;
            return std::unique_ptr<platform::EventLog>(std::move(ev));
        };
        e.runTool = [this](const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
            std::string line = program;
            for (const auto& a : args) line += " [" + a + "]";
            line += " within " + std::to_string(limit.count()) + " s";
            if (program == "schtasks") {
                auto xml = testutil::readFile(args[4]);
                line += xml.rfind("\xFF\xFE<\0?\0x\0m\0l\0", 0) == 0 ? " utf16" : " not-utf16";
            }
            ch.locked([&] {
                // What the service manager had been told when the tool started.
                if (ch.reports.empty() || ch.reports.back() != ServiceState::Running) line += " before-running";
                tools.push_back(line);
            });
            return toolRun(program);
        };
        e.setRecovery = [this](std::string_view name, const platform::ServiceRecovery& r) -> Result<std::string> {
            EXPECT_EQ(name, "LumitroveLOR");
            recoveries.push_back(r);
            return recoveryResult;
        };
        return e;
    }

    bool firstRunDone() { return std::count_if(log.begin(), log.end(), [](const std::string& l) {
                                      return l == "First-run set-up done";
                                  }) > 0; }

    void SetUp() override {
        winservice::ServiceEnv se;
        se.dataDir = tmp / "data";
        se.clock = &clock;
        se.wait = [](const Context& ctx, Duration) {
            ctx.wait();
            return true;
        };
        service = std::make_unique<winservice::Service>(se);
        service->config.AutoUpdate = true;
    }
};

TEST_F(AgentHostTest, AnswersControlRequestsAndStopsTheLoop) {
    AgentHost host(*service, env());
    ch.requests = {{ControlKind::Interrogate, 4}, {ControlKind::Other, 200}, {ControlKind::Stop, 1}};
    EXPECT_EQ(host.execute(ch), 0);
    EXPECT_THAT(ch.reports, ElementsAre(ServiceState::StartPending, ServiceState::Running, ServiceState::Running,
                                        ServiceState::StopPending, ServiceState::Stopped));
    EXPECT_THAT(*events, ElementsAre("info 1 Service started - monitoring for updates only",
                                     "error 1 unexpected control request #200", "info 1 service stopping",
                                     "info 1 Stopping service...", "info 1 Service stopped successfully"));
    EXPECT_EQ(service->wg.count(), 0);
    EXPECT_TRUE(service->ctx->cancelled());
}

TEST_F(AgentHostTest, WithoutAutoUpdateNoLoopRuns) {
    service->config.AutoUpdate = false;
    service->env.wait = [](const Context&, Duration) -> bool {
        ADD_FAILURE() << "the update loop ran";
        return true;
    };
    AgentHost host(*service, env());
    ch.requests = {{ControlKind::Shutdown, 5}};
    EXPECT_EQ(host.execute(ch), 0);
    EXPECT_EQ(ch.reports.back(), ServiceState::Stopped);
    EXPECT_FALSE(fs::exists(tmp / "data" / "update-state.json"));
}

TEST_F(AgentHostTest, StartFailsWhenTheEventLogCannotOpen) {
    eventLogOpens = false;
    AgentHost host(*service, env());
    EXPECT_EQ(host.execute(ch), 1);
    EXPECT_THAT(ch.reports, ElementsAre(ServiceState::StartPending, ServiceState::Stopped));
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(service->wg.count(), 0);
}

TEST_F(AgentHostTest, FirstRunPreparesTheMachineOnce) {
    AgentHost host(*service, env());
    host.handleFirstRun();
    const std::string connector = (fs::path("/opt/Lumitrove/LOR") / platform::programFileName("lumitrove-lor")).string();
    EXPECT_THAT(tools, ElementsAre(
        "powershell.exe [-ExecutionPolicy] [Bypass] [-Command] [New-NetFirewallRule -DisplayName 'Lumitrove LOR Outbound' "
        "-Direction Outbound -Program '" + connector + "' -Action Allow -Protocol TCP -RemotePort 443 -ErrorAction SilentlyContinue] "
        "within 60 s before-running",
        "powershell.exe [-ExecutionPolicy] [Bypass] [-Command] [if (-not (Get-NetFirewallRule -DisplayName "
        "'Lumitrove LOR Art-Net' -ErrorAction SilentlyContinue)) { New-NetFirewallRule -DisplayName 'Lumitrove LOR Art-Net' "
        "-Direction Inbound -Program '" + connector + "' -Action Allow -Protocol UDP -LocalPort 6454 "
        "-ErrorAction SilentlyContinue }] within 60 s before-running",
        "schtasks [/create] [/tn] [LumitroveLORRestart] [/xml] [" + (tmp / "data" / "updates" / "lumitrove_restart_task.xml").string() +
            "] [/f] within 30 s utf16 before-running"));
    EXPECT_THAT(log, ElementsAre("First-run set-up, firewall rule: powershell.exe exited with status 0 after 0.1 s",
                                 "First-run set-up, inbound firewall rule: powershell.exe exited with status 0 after 0.1 s",
                                 "First-run set-up, restart task: schtasks exited with status 0 after 0.1 s",
                                 "First-run set-up done"));
    EXPECT_FALSE(fs::exists(tmp / "data" / "updates" / "lumitrove_restart_task.xml"));
    auto updates = platform::fileInfo(tmp / "data" / "updates");
    ASSERT_TRUE(updates.ok());
    EXPECT_EQ(updates->mode, 0700u);
    EXPECT_FALSE(updates->othersMayWrite);
    EXPECT_EQ(testutil::readFile(tmp / "data" / ".configured"), formatLogTime(clock.wallNow()));

    tools.clear();
    host.handleFirstRun();
    EXPECT_TRUE(tools.empty());
    fs::remove(tmp / "data" / ".configured");
    host.handleFirstRun();
    EXPECT_EQ(tools.size(), 3u);
}

// A machine prepared before the inbound rule existed gets that rule, and only it, once.
TEST_F(AgentHostTest, AnEarlierPreparedMachineGetsTheInboundRuleOnce) {
    fs::create_directories(tmp / "data");
    testutil::writeFile(tmp / "data" / ".configured", "2024/11/30 10:00:00");
    AgentHost host(*service, env());
    host.handleFirstRun();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_THAT(tools[0], HasSubstr("-Direction Inbound"));
    EXPECT_EQ(testutil::readFile(tmp / "data" / ".configured"), "2024/11/30 10:00:00");
    tools.clear();
    host.handleFirstRun();
    EXPECT_TRUE(tools.empty());
}

TEST(AgentFirewall, PathsWithQuotesStayOneArgument) {
    // An unescaped quote would end PowerShell's string early and run the rest as a command.
    const fs::path connector = "C:\\Users\\O'Neil\\Lumitrove\\lumitrove-lor.exe";
    for (const auto& command : {outboundRuleCommand(connector), inboundRuleCommand(connector)})
        EXPECT_THAT(command, HasSubstr("-Program 'C:\\Users\\O''Neil\\Lumitrove\\lumitrove-lor.exe' -Action Allow"));
}

TEST_F(AgentHostTest, RunsBeforeTheFirstRunSetUpAndSetsItsRecoveryAtEveryStart) {
    // Two starts of the service: the first prepares the machine after reporting running; the
    // second, with the marker present (as after a reinstall), prepares nothing but sets the
    // recovery again.
    for (int start = 0; start < 2; ++start) {
        winservice::Service svc(service->env);
        AgentHost host(svc, env());
        ch.requests = {{ControlKind::Stop, 1}};
        ch.ready = [&] { return start == 1 || firstRunDone(); };
        EXPECT_EQ(host.execute(ch), 0);
    }
    EXPECT_THAT(tools, ElementsAre("register Lumitrove LOR Service", HasSubstr("-Direction Outbound"),
                                   HasSubstr("-Direction Inbound"), ::testing::AllOf(HasSubstr("schtasks"), HasSubstr("utf16")),
                                   "register Lumitrove LOR Service"));
    EXPECT_THAT(tools, ::testing::Not(::testing::Contains(HasSubstr("before-running"))));
    EXPECT_TRUE(fs::exists(tmp / "data" / ".configured"));
    ASSERT_EQ(recoveries.size(), 2u);
    for (const auto& r : recoveries) {
        using std::chrono::seconds;
        EXPECT_THAT(r.restartDelays, ElementsAre(seconds(60), seconds(60), seconds(300)));
        EXPECT_EQ(r.resetAfter, seconds(86400));
        EXPECT_TRUE(r.delayedAutoStart);
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), "Service recovery: restart after 60 s, 60 s, 300 s"), 2);
}

TEST_F(AgentHostTest, ARefusedRecoveryIsAWarningNotAFailedStart) {
    recoveryResult = Error("OpenService LumitroveLOR: Access is denied.");
    AgentHost host(*service, env());
    ch.requests = {{ControlKind::Stop, 1}};
    ch.ready = [&] { return firstRunDone(); };
    EXPECT_EQ(host.execute(ch), 0);
    EXPECT_THAT(*events, ::testing::Contains("warning 1 Cannot set the service's recovery, so a failed service is not "
                                             "restarted: OpenService LumitroveLOR: Access is denied."));
    EXPECT_THAT(ch.reports, ::testing::Contains(ServiceState::Running));
}

TEST_F(AgentHostTest, ADataFolderThatCouldNotBeClosedIsAnErrorInTheEventLog) {
    auto e = env();
    e.dataFolderProblem = "C:\\ProgramData\\Lumitrove belongs to another user";
    AgentHost host(*service, std::move(e));
    ch.requests = {{ControlKind::Stop, 1}};
    EXPECT_EQ(host.execute(ch), 0);
    EXPECT_THAT(*events, ::testing::Contains("error 1 Cannot restrict the data folder to administrators, so no update "
                                             "can be applied: C:\\ProgramData\\Lumitrove belongs to another user"));
}

TEST_F(AgentHostTest, AStopDuringTheSetUpWaitsForTheStepAndSkipsTheRest) {
    // The firewall tool hangs until it is ended; the stop waits for it, the task is not created,
    // and no marker is written, so the next start prepares the machine again.
    bool inStep = false;
    toolRun = [&](const std::string& program) {
        ch.locked([&] { inStep = true; });
        service->ctx->wait();  // the service's stop is requested meanwhile
        return program + " was ended after its 60 s limit";
    };
    AgentHost host(*service, env());
    ch.requests = {{ControlKind::Stop, 1}};
    ch.ready = [&] { return inStep; };
    EXPECT_EQ(host.execute(ch), 0);
    EXPECT_THAT(tools, ::testing::Not(::testing::Contains(HasSubstr("schtasks"))));
    EXPECT_FALSE(fs::exists(tmp / "data" / ".configured"));
    EXPECT_THAT(log, ::testing::IsSupersetOf({"First-run set-up, firewall rule: powershell.exe was ended after its 60 s limit",
                                              "First-run set-up interrupted by the service's stop; it runs again at the next start"}));
    EXPECT_EQ(events->back(), "info 1 Service stopped successfully");
}

TEST_F(AgentHostTest, ThePlantedTaskFileIsNeverFollowed) {
    // A link left at the task file's name (or a folder others could write) must not receive the
    // SYSTEM task's definition.
    testutil::writeFile(tmp / "victim", "victim");
    fs::create_directories(tmp / "data" / "updates");
    std::error_code linkError;
    fs::create_symlink(tmp / "victim", tmp / "data" / "updates" / "lumitrove_restart_task.xml", linkError);
    if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
    AgentHost host(*service, env());
    host.handleFirstRun();
    EXPECT_EQ(testutil::readFile(tmp / "victim"), "victim");
    EXPECT_THAT(tools.back(), HasSubstr("utf16"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "data" / "updates" / "lumitrove_restart_task.xml")));

    if (!testutil::kPosixHost) return;  // opening the folder to others takes POSIX modes here
    tools.clear();
    fs::remove(tmp / "data" / ".configured");
    fs::permissions(tmp / "data" / "updates", fs::perms::all);
    host.handleFirstRun();
    EXPECT_THAT(tools, ::testing::Not(::testing::Contains(HasSubstr("schtasks"))));
}

TEST(AgentEvents, EveryEventAlsoReachesTheServiceLog) {
    auto lines = std::make_shared<std::vector<std::string>>();
    auto recorded = std::make_unique<RecordedEvents>();
    recorded->lines = lines;
    std::vector<std::string> log;
    auto events = alsoToLog(std::move(recorded), [&](std::string_view l) { log.emplace_back(l); });
    events->write(platform::EventType::Warning, 1, "update check failed: download failed: checksum mismatch");
    EXPECT_THAT(*lines, ElementsAre("warning 1 update check failed: download failed: checksum mismatch"));
    EXPECT_THAT(log, ElementsAre("update check failed: download failed: checksum mismatch"));
}

TEST(AgentTask, DefinitionCarriesTheRestartCommand) {
    auto xml = restartTaskXml();
    EXPECT_THAT(xml, HasSubstr("<Description>Restart Lumitrove LOR Service</Description>"));
    EXPECT_THAT(xml, HasSubstr("/c net stop LumitroveLOR &amp; timeout /t 3 /nobreak &amp; net start LumitroveLOR"));
    EXPECT_THAT(xml, HasSubstr("<UserId>S-1-5-18</UserId>"));
    EXPECT_THAT(xml, HasSubstr("<ExecutionTimeLimit>PT1M</ExecutionTimeLimit>"));
    EXPECT_EQ(toUtf16Le("a\n"), std::string("\xFF\xFE" "a\0\r\0\n\0", 8));
}

TEST_F(AgentProgram, InstallAndRemoveAreRefused) {
    for (std::string verb : {"install", "remove"}) {
        auto r = testutil::runProgram(testutil::binPath("lumitrove-agent"), {verb}, {"ProgramData=" + data.string()});
        EXPECT_EQ(r.status, 1);
        std::string want = verb == "install" ? "Failed to install service: not implemented" : "Failed to remove service: not implemented";
        EXPECT_THAT(logText(), HasSubstr(want));
    }
    EXPECT_THAT(logText(), HasSubstr("Lumitrove LOR Service starting, exe: "));
    EXPECT_THAT(logText(), HasSubstr("Working directory: "));
    EXPECT_FALSE(fs::exists(data / "Lumitrove" / "LOR" / ".configured"));
}

TEST_F(AgentProgram, ADataFolderOthersCouldWriteIsClosedAtStart) {
    if (!testutil::kPosixHost) GTEST_SKIP() << "opens the folder with POSIX modes; service_folder_acl_test covers Windows";
    fs::path lor = data / "Lumitrove" / "LOR";
    fs::create_directories(lor);
    fs::permissions(lor, fs::perms::all);
    testutil::runProgram(testutil::binPath("lumitrove-agent"), {"install"}, {"ProgramData=" + data.string()});
    EXPECT_EQ(fs::status(lor).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
    EXPECT_THAT(logText(), ::testing::Not(HasSubstr("Cannot restrict the data folder")));
}

TEST_F(AgentProgram, TheProductFolderAndTheRollbackFolderAreTakenBackAtStart) {
    if (!testutil::kPosixHost) GTEST_SKIP() << "opens the folders with POSIX modes; service_folder_acl_test covers Windows";
    fs::path product = data / "Lumitrove", rollback = product / "rollback";
    fs::create_directories(rollback);
    fs::permissions(product, fs::perms::all);
    fs::permissions(rollback, fs::perms::all);
    testutil::runProgram(testutil::binPath("lumitrove-agent"), {"install"}, {"ProgramData=" + data.string()});
    EXPECT_EQ(fs::status(product).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(fs::status(rollback).permissions(), fs::perms::owner_all);
    EXPECT_THAT(logText(), ::testing::Not(HasSubstr("Cannot restrict the data folder")));

    // One that belongs to another user cannot be taken over here: the log says so.
    if (testutil::runProgram("/bin/chown", {"65534", rollback.string()}).status != 0) return;  // not root
    testutil::runProgram(testutil::binPath("lumitrove-agent"), {"install"}, {"ProgramData=" + data.string()});
    EXPECT_THAT(logText(), HasSubstr("Cannot restrict the data folder to administrators: " + rollback.string() +
                                     " is not a private folder: it belongs to another user"));
}

TEST_F(AgentProgram, ConsoleStartAndBadConfigFail) {
    auto r = testutil::runProgram(testutil::binPath("lumitrove-agent"), {}, {"ProgramData=" + data.string(), "NOTIFY_SOCKET="});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(logText(), HasSubstr("Config file not found, using defaults"));
    EXPECT_THAT(logText(), HasSubstr("Failed to run service: "));
    testutil::writeFile(data / "Lumitrove" / "LOR" / "config.json", "{\"autoUpdate\": tru");
    r = testutil::runProgram(testutil::binPath("lumitrove-agent"), {}, {"ProgramData=" + data.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(logText(), HasSubstr("Failed to run service: failed to load config: "));
}

}  // namespace
}  // namespace lumitrove::agent
