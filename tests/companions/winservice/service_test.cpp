#include "internal/winservice/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <cstdlib>

#include "tests/companions/release_server.hpp"
#include "tests/companions/recorded_events.hpp"
#include "tests/companions/test_util.hpp"

namespace lumitrove::winservice {
namespace {

using testutil::sha256Hex;

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ReleaseServer;


using testutil::RecordedEvents;

class ServiceTest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    ReleaseServer server{true, tmp.path()};
    ManualClock clock;
    RecordedEvents events;
    std::vector<std::string> log;
    std::vector<Duration> waits;
    std::function<void(size_t)> onWait = [](size_t) {};
    size_t maxWaits = 6;
    std::unique_ptr<Service> svc;

    void SetUp() override {
        testutil::setEnv("SSL_CERT_FILE", server.caFile().string());
        ServiceEnv env;
        env.dataDir = tmp / "data";
        env.installDir = tmp / "install";
        env.updatesDir = tmp / "data" / "updates";
        env.downloadURL = server.baseUrl() + "/connectorapi/release/download/windows/amd64/exe";
        env.currentVersion = "1.3.3";
        env.clock = &clock;
        env.log = [this](std::string_view l) { log.emplace_back(l); };
        env.events = &events;
        env.wait = [this](const Context& ctx, Duration d) {
            if (ctx.cancelled() || waits.size() >= maxWaits) return true;
            waits.push_back(d);
            onWait(waits.size());
            clock.advance(d);
            return false;
        };
        env.startProcess = [](const fs::path&, const std::vector<std::string>&, const fs::path&) -> Result<int> {
            return Error("no processes in this test");
        };
        svc = std::make_unique<Service>(env);
    }
    void TearDown() override { testutil::unsetEnv("SSL_CERT_FILE"); }

    void useServer() {
        testutil::writeFile(tmp / "data" / "config.json",
                            R"({"updateURL": ")" + server.baseUrl() + R"(/connectorapi/release/version"})");
        ASSERT_FALSE(svc->loadConfig());
    }
    void runLoop() {
        svc->wg.add(1);
        svc->updateLoop();
        EXPECT_EQ(svc->wg.count(), 0);
    }
};

TEST_F(ServiceTest, ConfigAndStateAreReadOnlyTogether) {
    testutil::writeFile(tmp / "data" / "update-state.json", R"({"lastCheck": "2025-01-31T18:04:05.25+01:00"})");
    ASSERT_FALSE(svc->loadConfig());
    EXPECT_THAT(log, ElementsAre("Config file not found, using defaults"));
    EXPECT_FALSE(svc->lastUpdateCheck);
    EXPECT_TRUE(svc->config.AutoUpdate);

    testutil::writeFile(tmp / "data" / "config.json", R"({"autoUpdate": false})");
    ASSERT_FALSE(svc->loadConfig());
    EXPECT_FALSE(svc->config.AutoUpdate);
    ASSERT_TRUE(svc->lastUpdateCheck);
    EXPECT_EQ(svc->lastUpdateCheck->time_since_epoch(),
              (sys_days(2025y / 1 / 31) + hours(17) + minutes(4) + milliseconds(5250)).time_since_epoch());

    testutil::writeFile(tmp / "data" / "config.json", "{broken");
    EXPECT_TRUE(svc->loadConfig().has_value());
}

TEST_F(ServiceTest, FailedChecksBackOffAndASuccessResetsTheWait) {
    useServer();
    server.set("/connectorapi/release/version", {503, "busy"});
    maxWaits = 8;
    onWait = [&](size_t n) {
        if (n == 6) server.set("/connectorapi/release/version", {200, R"({"version":"1.3.3"})"});
    };
    runLoop();
    EXPECT_THAT(waits, ElementsAre(hours(1), hours(2), hours(4), hours(8), hours(12), hours(12), hours(1), hours(1)));
    ASSERT_EQ((*events.lines).size(), 5u);
    EXPECT_EQ((*events.lines)[0], "warning 1 update check failed: update check failed: update check returned status 503");
    EXPECT_THAT(log, ::testing::Contains("No update available"));
    EXPECT_THAT(log, ::testing::Contains("Checking for updates (current version: 1.3.3)"));
    // Every check is recorded before it runs.
    auto state = decodeUpdateState(testutil::readFile(tmp / "data" / "update-state.json"));
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, clock.wallNow());
}

TEST_F(ServiceTest, ParseFailureIsWrappedByTheLoopAndTheCheck) {
    useServer();
    server.set("/connectorapi/release/version", {200, "<html>maintenance</html>"});
    maxWaits = 1;
    runLoop();
    ASSERT_EQ((*events.lines).size(), 1u);
    EXPECT_THAT((*events.lines)[0], StartsWith("warning 1 update check failed: update check failed: failed to parse version response: "));
}

TEST_F(ServiceTest, ClosedWindowMeansNoCheck) {
    testutil::writeFile(tmp / "data" / "config.json",
                        R"({"updateURL": ")" + server.baseUrl() + R"(/v", "updateWindow": {"enabled": true, "start": "04:00", "end": "04:00"}})");
    ASSERT_FALSE(svc->loadConfig());
    maxWaits = 3;
    runLoop();
    EXPECT_THAT(waits, ElementsAre(hours(1), hours(1), hours(1)));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(tmp / "data" / "update-state.json"));
}

TEST_F(ServiceTest, UpdaterThatCannotStartFailsTheCheck) {
    useServer();
    // sha256("new connector")
    server.set("/connectorapi/release/version",
               {200, R"({"version":"1.4.0","sha256":"bfd5ba6cf1eb2e4a3f6f2b0bfdbb4c4a7b7b4cfbd0b8d1d1b9bdc2c8c8c9c0ab"})"});
    server.set("/connectorapi/release/download/windows/amd64/exe", {200, "new connector"});
    auto mismatch = svc->checkForUpdates();
    ASSERT_TRUE(mismatch);
    EXPECT_THAT(mismatch->message(), StartsWith("download failed: checksum mismatch: expected bfd5"));
    EXPECT_FALSE(fs::exists(tmp / "data" / "updates" / "lumitrove-update-1.4.0"));

    server.set("/connectorapi/release/version",
               {200, R"({"version":"1.4.0","sha256":")" + sha256Hex("new connector") + R"("})"});
    auto err = svc->checkForUpdates();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "failed to launch updater: failed to start updater: no processes in this test");
    EXPECT_FALSE(svc->stopForUpdate);
    EXPECT_TRUE(fs::exists(tmp / "data" / "updates" / "lumitrove-update-1.4.0" / "lumitrove-update-manifest.json"));
}

TEST_F(ServiceTest, TheInstalledConnectorsVersionIsCompared) {
    useServer();
    server.set("/connectorapi/release/version", {200, R"({"version":"1.4.0","sha256":")" + sha256Hex("x") + R"("})"});
    // The applier wrote 1.4.0 beside the connector: the same offer is no update any more.
    testutil::writeFile(tmp / "install" / "lumitrove-lor.version", "1.4.0\n");
    ASSERT_FALSE(svc->checkForUpdates());
    EXPECT_THAT(log, ElementsAre("Checking for updates (current version: 1.4.0)", "No update available"));
    EXPECT_EQ(server.requests().size(), 1u);

    log.clear();
    testutil::writeFile(tmp / "install" / "lumitrove-lor.version", "garbage\n");
    server.set("/connectorapi/release/version", {200, R"({"version":"1.3.3"})"});
    ASSERT_FALSE(svc->checkForUpdates());
    EXPECT_THAT(log, ElementsAre(StartsWith("Ignoring " + (tmp / "install" / "lumitrove-lor.version").string() +
                                            ": version \"garbage\" is not a dotted version number"),
                                 "Checking for updates (current version: 1.3.3)", "No update available"));
}

}  // namespace
}  // namespace lumitrove::winservice
