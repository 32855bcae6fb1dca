// Runs the built connector in a temporary environment and reads what it leaves in its logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tests/support/process.hpp"

using namespace lumitrove::testing;
namespace fs = std::filesystem;

namespace {

struct ConnectorRun {
    TempDir tmp;
    std::map<std::string, std::string> env;

    ConnectorRun() {
        env = {{"PATH", "/usr/bin:/bin"},
               {"HOME", (tmp / "home").string()},
               {"TMPDIR", (tmp / "tmp").string()},
               {"ProgramData", (tmp / "pd").string()},
               {"LOCALAPPDATA", (tmp / "la").string()},
               {"LUMITROVE_REGISTRY", (tmp / "registry.ini").string()},
               {"LUMITROVE_CLOUD_URL", "wss://127.0.0.1:9/connector/"},
               {"LUMITROVE_TIME_SERVER", "127.0.0.1:9"},
               {"PORT", "0"}};
        fs::create_directories(tmp / "tmp");
        fs::create_directories(tmp / "home");
    }
    fs::path log() const { return tmp / "pd/Lumitrove/LOR/logs/connector.log"; }
    void settings(const std::string& text) {
        fs::create_directories(tmp / "la/lumitrove");
        std::ofstream(tmp / "la/lumitrove/plugin.fpp-lumitrove") << text;
    }
    Process start() { return Process(binDir() / "lumitrove-lor", {}, env, tmp.path()); }
};

}  // namespace

TEST(Startup, NoSettingsAndNoRegistryFailsWithTheWholeErrorChain) {
    ConnectorRun run;
    auto p = run.start();
    EXPECT_EQ(p.wait(), 1);
    auto log = readFile(run.log());
    EXPECT_NE(log.find("Main function started"), std::string::npos);
    EXPECT_NE(log.find("File created successfully"), std::string::npos);
    EXPECT_NE(log.find("ERROR LOR installation validation failed error="), std::string::npos);
    EXPECT_NE(log.find("ERROR Platform detection failed error="), std::string::npos);
    EXPECT_NE(log.find("Error during start: platform detection failed: LOR installation validation failed: "
                       "LOR registry keys not found in HKCU or HKLM (is LOR installed?): "),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(run.tmp / "la/lumitrove/plugin.fpp-lumitrove"));
    auto startup = readFile(run.tmp / "pd/Lumitrove/LOR/logs/startup.log");
    EXPECT_NE(startup.find("=== Executable started at "), std::string::npos);
    EXPECT_NE(startup.find("Working Dir: " + run.tmp.path().string()), std::string::npos);
}

TEST(Startup, ForcedFppRunsUntilTerminatedAndExitsGracefully) {
    ConnectorRun run;
    run.settings("ForcePlatform = fpp\nLogLevel = DEBUG\n");
    auto p = run.start();
    ASSERT_TRUE(waitForText(run.log(), "INFO Starting FPP integration")) << readFile(run.log());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    auto log = readFile(run.log());
    auto order = [&](const std::string& a, const std::string& b) {
        auto pa = log.find(a), pb = log.find(b);
        return pa != std::string::npos && pb != std::string::npos && pa < pb;
    };
    EXPECT_TRUE(order("INFO Lumitrove Connector starting... Version=1.3.3 \n", "INFO Platform detected platform=FPP \n"));
    EXPECT_TRUE(order("\nReceived signal: terminated\n", "INFO Core: Stopping... \n"));
    EXPECT_TRUE(order("INFO Core: Stopping...", "Executable: Exiting gracefully.\n")) << log;
}

TEST(Startup, InterruptAndUnknownLevelAreReported) {
    ConnectorRun run;
    run.settings("ForcePlatform = FPP\nLogLevel = warn\n");
    auto p = run.start();
    ASSERT_TRUE(waitForText(run.log(), "Starting FPP integration")) << readFile(run.log());
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    auto log = readFile(run.log());
    EXPECT_NE(log.find("Unknown log level in config file, defaulting to INFO\" \"Specified Level\"=warn"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\nReceived signal: interrupt\n"), std::string::npos);
}

TEST(Startup, UnusableLogFolderFallsBackToTheProfileFolder) {
    ConnectorRun run;
    // A file where the data folder should be makes every directory below it impossible.
    std::ofstream(run.tmp / "blocked") << "x";
    run.env["ProgramData"] = (run.tmp / "blocked").string();
    run.env["USERPROFILE"] = (run.tmp / "home").string();
    run.settings("ForcePlatform = fpp\n");
    auto p = run.start();
    auto fallback = run.tmp / "home/lumitrove-connector.log";
    ASSERT_TRUE(waitForText(fallback, "Starting FPP integration")) << readFile(fallback);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    auto text = readFile(fallback);
    EXPECT_EQ(text.rfind("NOTE: Using fallback log location due to error: open ", 0), 0u) << text;
    EXPECT_NE(text.find("=== Lumitrove Connector Started ==="), std::string::npos);
    EXPECT_NE(readFile(run.tmp / "tmp/lumitrove-mkdir-error.log").find("Failed to create log directory "), std::string::npos);
    auto diag = readFile(run.tmp / "tmp/lumitrove-log-error.log");
    EXPECT_NE(diag.find("Failed to open "), std::string::npos);
    EXPECT_NE(diag.find("Error type: "), std::string::npos);
    EXPECT_NE(readFile(run.tmp / "tmp/lumitrove-lor-startup-error.log").find("Failed to open log file "), std::string::npos);
}

// Two connectors on one data folder (on Windows: one machine) would share the page's port, the
// Art-Net port and the log; the second one waits a little for the first to end, then says where it
// runs and ends well, touching none.
TEST(Startup, ASecondConnectorOnTheSameDataFolderStepsAside) {
    ConnectorRun run;
    run.settings("ForcePlatform = fpp\n");
    auto first = run.start();
    ASSERT_TRUE(waitForText(run.log(), "INFO Starting FPP integration")) << readFile(run.log());
    auto second = run.start();
    EXPECT_EQ(second.wait(), 0);
    auto log = readFile(run.log());
    EXPECT_NE(log.find("ERROR another connector is running in session " + std::to_string(::getuid()) + " \n"),
              std::string::npos)
        << log;
    auto starts = [&] {
        const std::string text = readFile(run.log());
        size_t n = 0;
        for (auto p = text.find("Core: Starting..."); p != std::string::npos; p = text.find("Core: Starting...", p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(starts(), 1u) << log;
    EXPECT_TRUE(first.running());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);

    // The lock ends with its holder.
    auto third = run.start();
    for (int i = 0; i < 750 && starts() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(starts(), 2u) << readFile(run.log());
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait(), 0);
}
