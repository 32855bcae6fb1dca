#include "cmd/lumitrove-tray/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/tray_icon.hpp"
#include "tests/companions/test_util.hpp"

namespace lumitrove::tray {
namespace {

namespace fs = std::filesystem;
using platform::CommandResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(TrayStatus, TextsFollowTheServiceQuery) {
    struct Case {
        std::string name;
        Result<CommandResult> query;
        std::string title, tooltip;
    } cases[] = {
        {"running", CommandResult{0, "SERVICE_NAME: LumitroveLOR\n        STATE              : 4  RUNNING\n"},
         "Status: Running (v1.3.3)", "Service is running normally"},
        {"stop pending", CommandResult{0, "        STATE              : 3  STOP_PENDING\n"}, "Status: Stopped", "Service is not running"},
        {"not installed", CommandResult{1060, "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed service.\n"},
         "Status: Stopped", "Service is not running"},
        {"says RUNNING but failed", CommandResult{1, "RUNNING"}, "Status: Stopped", "Service is not running"},
        {"no output", CommandResult{0, ""}, "Status: Stopped", "Service is not running"},
        {"query tool missing", Error("exec: \"sc\": executable file not found"), "Status: Stopped", "Service is not running"},
    };
    for (const auto& c : cases) {
        TrayEnv env;
        env.version = "1.3.3";
        env.queryService = [&] { return c.query; };
        Tray tray(env);
        tray.updateStatus();
        auto text = statusText(tray.snapshot());
        EXPECT_EQ(text.title, c.title) << c.name;
        EXPECT_EQ(text.tooltip, c.tooltip) << c.name;
    }
}

// A connector of another user (another session) and none of ours: the page and its token are
// that user's, so Configuration says so instead of opening it.
TEST(TrayConfiguration, AnotherUsersConnectorIsNotOffered) {
    using platform::ProcessInfo;
    struct Case {
        const char* name;
        std::vector<ProcessInfo> connectors;
        std::string title;
        std::vector<std::string> calls;
    } cases[] = {
        {"none running", {}, "Configuration", {"url http://localhost:8089"}},
        {"ours", {{7, "lumitrove-lor.exe", 1}}, "Configuration", {"url http://localhost:8089"}},
        {"another user's", {{7, "lumitrove-lor.exe", 2}}, "Configuration: used by another user",
         {"log Configuration not opened: the connector runs for another user (session 2)"}},
        {"another user's and ours", {{7, "lumitrove-lor.exe", 2}, {9, "lumitrove-lor.exe", 1}}, "Configuration",
         {"url http://localhost:8089"}},
        {"session unknown", {{7, "lumitrove-lor.exe", std::nullopt}}, "Configuration", {"url http://localhost:8089"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        TrayEnv env;
        env.queryService = [] { return Result<CommandResult>(CommandResult{0, "STATE : 4  RUNNING"}); };
        env.session = 1;
        env.findConnectors = [&] { return c.connectors; };
        env.openUrl = [&](const std::string& u) -> Status {
            calls.push_back("url " + u);
            return ok();
        };
        env.log = [&](std::string_view l) { calls.push_back("log " + std::string(l)); };
        Tray tray(env);
        MenuModel menu;
        tray.statusMonitor(*Context::background(), menu, [n = 0](const Context&, Duration) mutable { return n++ > 0; });
        EXPECT_EQ(menu.items()[MenuModel::kConfigItem].title, c.title);
        tray.openConfig();
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(TrayMenu, ItemsInOrderAndTheMonitorUpdatesThem) {
    MenuModel menu;
    auto items = menu.items();
    std::vector<std::string> titles;
    for (const auto& i : items) titles.push_back(i.separator ? "-" : i.title);
    EXPECT_THAT(titles, ElementsAre("Status: Checking...", "-", "Configuration", "View Logs", "-", "Check for Updates",
                                    "Restart Connector", "-", "Quit"));
    EXPECT_FALSE(items[0].enabled);
    EXPECT_EQ(items[0].tooltip, "Service status");
    EXPECT_EQ(items[8].tooltip, "Quit the tray application");

    TrayEnv env;
    env.version = "1.3.3";
    env.queryService = [] { return Result<CommandResult>(CommandResult{0, "STATE : 4  RUNNING"}); };
    Tray tray(env);
    auto ctx = Context::background();
    std::vector<Duration> waits;
    int changes = 0;
    tray.statusMonitor(*ctx, menu, [&](const Context&, Duration d) {
        waits.push_back(d);
        EXPECT_EQ(menu.items()[0].title, waits.size() == 1 ? "Status: Checking..." : "Status: Running (v1.3.3)");
        return waits.size() > 2;
    }, [&] { ++changes; });
    EXPECT_THAT(waits, ElementsAre(std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5)));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(menu.items()[0].tooltip, "Service is running normally");
}

TEST(TrayClicks, HandledOneAtATimeInOrderUntilQuit) {
    ClickQueue clicks;
    std::vector<std::string> calls;
    TrayEnv env;
    env.logDir = "/logs";
    env.openUrl = [&](const std::string& u) -> Status {
        calls.push_back("url " + u);
        return Error("no browser");
    };
    env.openFolder = [&](const fs::path& p) -> Status {
        calls.push_back("folder " + p.string());
        return ok();
    };
    env.endConnector = [&](bool force) {
        calls.push_back(force ? "kill forced" : "kill");
        return CommandResult{force ? 0 : 128, ""};
    };
    env.log = [&](std::string_view l) { calls.push_back("log " + std::string(l)); };
    Tray tray(env);
    for (auto a : {MenuAction::OpenConfig, MenuAction::OpenLogs, MenuAction::CheckUpdates, MenuAction::Quit, MenuAction::OpenConfig}) {
        clicks.push(a);
    }
    bool quit = false;
    std::thread handler([&] { tray.clickHandler(clicks, [&] { quit = true; }); });
    handler.join();
    EXPECT_TRUE(quit);
    EXPECT_THAT(calls, ElementsAre("url http://localhost:8089", "folder /logs", "log Checking for updates...", "kill",
                                   "kill forced"));
}

// A tray beside a folder that may hold the connector; every outside call is recorded.
class TrayRestart : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::vector<std::string> calls;
    int killStatus = 0;
    Result<int> startResult = 4242;
    std::vector<std::function<void()>> later;
    TrayEnv env;

    void SetUp() override {
        env.executablePath = tmp / "lumitrove-tray";
        env.workDir = "/work/dir";
        env.connectorFileName = "lumitrove-lor";
        env.version = "1.3.3";
        env.queryService = [this] {
            calls.push_back("query");
            return Result<CommandResult>(CommandResult{0, "4  RUNNING"});
        };
        env.endConnector = [this](bool force) {
            calls.push_back(force ? "kill forced" : "kill");
            return CommandResult{killStatus, killStatus ? "ERROR: The process \"lumitrove-lor\" not found.\n" : "SUCCESS\n"};
        };
        env.startConnector = [this](const fs::path& p, const fs::path& wd) {
            calls.push_back("start " + p.filename().string() + " in " + wd.string());
            return startResult;
        };
        env.sleep = [this](Duration d) { calls.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count())); };
        env.after = [this](Duration d, std::function<void()> fn) {
            calls.push_back("after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
            later.push_back(std::move(fn));
        };
        env.log = [this](std::string_view l) { calls.push_back("log " + std::string(l)); };
    }
};

TEST_F(TrayRestart, KillsWaitsStartsAndRefreshesLater) {
    testutil::writeFile(tmp / "lumitrove-lor", "");
    Tray tray(env);
    tray.restartService();
    EXPECT_THAT(calls, ElementsAre("log Restarting Lumitrove connector...", "kill forced", "log Stopped existing connector process",
                                   "sleep 2", "start lumitrove-lor in /work/dir",
                                   "log Connector restarted successfully (PID: 4242)", "after 3"));
    ASSERT_EQ(later.size(), 1u);
    later[0]();
    EXPECT_TRUE(tray.snapshot().running);
}

TEST_F(TrayRestart, NoConnectorRunningStartsAtOnce) {
    testutil::writeFile(tmp / "lumitrove-lor", "");
    killStatus = 128;
    startResult = Error("fork/exec: permission denied");
    Tray tray(env);
    tray.restartService();
    EXPECT_THAT(calls, ElementsAre("log Restarting Lumitrove connector...", "kill forced",
                                   "log Error killing connector (may not be running): exit status 128 - ERROR: The process \"lumitrove-lor\" not found.\n",
                                   "start lumitrove-lor in /work/dir", "log Error starting connector: fork/exec: permission denied"));
}

TEST_F(TrayRestart, MissingConnectorKillsNothing) {
    Tray tray(env);
    tray.restartService();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[1], HasSubstr("log Connector not found at " + (tmp / "lumitrove-lor").string() + ": "));
}

}  // namespace
}  // namespace lumitrove::tray

namespace lumitrove::tray {
namespace {

TEST(TrayTerminalMenu, NumbersEntriesAndChoosesOnlySelectableOnes) {
    using platform::TrayMenuEntry;
    const std::vector<TrayMenuEntry> menu = {{"Status: Checking...", "Service status", false, false, 0},
                                             {"", "", true, true, 1},
                                             {"Configuration", "Open web configuration", false, true, 2},
                                             {"", "", true, true, 3},
                                             {"Quit", "", false, true, 4}};
    EXPECT_EQ(platform::renderTrayMenu("Lumitrove LOR Connector", menu),
              "Lumitrove LOR Connector\n"
              "  1. Status: Checking...  (Service status)  [not selectable]\n"
              "  ----\n"
              "  2. Configuration  (Open web configuration)\n"
              "  ----\n"
              "  3. Quit\n"
              "Type an item's number and Enter.\n");
    struct Case {
        std::string line;
        std::string want;  // the chosen index, or the error
    };
    const Case cases[] = {
        {"2", "2"},           {" 3 \r", "4"},
        {"1", "item 1 cannot be chosen"},
        {"4", "there is no item 4"},
        {"0", "\"0\" is not an item number"},
        {"2x", "\"2x\" is not an item number"},
        {"-1", "\"-1\" is not an item number"},
        {"99999999999999999999999", "\"99999999999999999999999\" is not an item number"},
    };
    for (const auto& c : cases) {
        auto r = platform::chooseTrayEntry(c.line, menu);
        EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error().message(), c.want) << c.line;
    }
}

}  // namespace
}  // namespace lumitrove::tray
