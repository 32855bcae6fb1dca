/*
 * Runs Settings against a real file in a fresh temporary directory, with its log captured. Saves
 * go to the file through updateConfig and deleteConfigKey, while get and current read a table in
 * memory. Tests therefore re-read with loadInitial or processConfigFileUpdates before checking
 * that table. The results read in opposite ways: loadConfig tests true on success, but the two
 * saving calls test true on failure, so ASSERT_FALSE around them means the save worked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/runtime/settings.hpp"
#include "internal/platform/file_ops.hpp"
#include "tests/core/runtime/host_checks.hpp"
#include "tests/support/temp_dir.hpp"

using namespace lumitrove;
namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = lumitrove::testing::makeTempDir("lt-settings-");
        // Neither the file nor its parent folder is made here, so a test that skips write() starts
        // with both missing.
        path = dir / "lumitrove" / "plugin.fpp-lumitrove";
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& text) {
        fs::create_directories(path.parent_path());
        // Replaces the whole file. The unnamed stream is destroyed at the end of the statement,
        // which flushes the text before Settings can read it.
        std::ofstream(path) << text;
    }
    std::string read() {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir, path;
    // The file holds the account token: owner-only on every host.
    void expectOwnerOnly() {
        auto info = platform::fileInfo(path);
        ASSERT_TRUE(info) << info.error().message();
        // The mask keeps just the permission bits; 0600 is read and write for the owner and
        // nothing for group or others.
        EXPECT_EQ(info->mode & 0777, 0600u);
        EXPECT_FALSE(info->othersMayWrite);
        EXPECT_FALSE(info->othersMayRead);
    }

    // Must stay declared before the logger, which is built from it: members are initialised in
    // declaration order.
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    Logger log{cap};
};

}  // namespace

TEST_F(SettingsTest, MissingFileIsCreatedOwnerOnlyAndReportsTheOwnershipStep) {
    Settings s(path, log);
    auto table = s.loadConfig();
    expectOwnerOnly();
    EXPECT_TRUE(cap->contains("INFO File created successfully filePath=" + path.string()));
    // Whether this first load succeeds depends on the host's accounts, so both outcomes are
    // accepted and the helper judges the matching log lines.
    lumitrove::testing::expectOwnershipStep(path, bool(table), table ? "" : table.error().message(), *cap);
    if (!table) {
        // The file stays created: the next load finds it and succeeds.
        auto again = s.loadConfig();
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->empty());
        EXPECT_TRUE(cap->contains("DEBUG File already exists"));
    }
}

TEST_F(SettingsTest, ConcurrentReReadsInstallTheNewestFile) {
    write("Token = v1\n");
    Settings s(path, log);
    s.loadInitial();
    std::thread first;
    {
        // Readers hold the lock: the first re-read waits for it; a second save lands meanwhile.
        std::unique_lock hold(s.mutex());
        first = std::thread([&] { s.processConfigFileUpdates(); });
        while (!cap->contains("INFO Processing config file updates")) std::this_thread::yield();
        // The pause can't make correct code fail. It just gives a re-read that wrongly starts
        // early the time to pick up v1.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it read the file if it would
        // This thread still holds the settings lock, so the save must not need it, or the test
        // would hang.
        ASSERT_FALSE(s.updateConfig("Token", "v2"));
    }
    // The join comes after the block has released the lock; inside it, the re-read could never
    // finish.
    first.join();
    // Had it read the file before taking the lock, it would now install v1 over the second save's
    // re-read (which may already have run).
    EXPECT_EQ(s.get("Token"), "v2");
}

TEST_F(SettingsTest, OnlyTheUnnamedSectionCountsAndKeysAreCaseSensitive) {
    write("token = lower\nLogLevel = DEBUG\n[Section]\nToken = hidden\n");
    Settings s(path, log);
    auto table = s.loadConfig();
    ASSERT_TRUE(table);
    // Both near misses are in the file: "token" differs by case and the other "Token" sits under a
    // section. An absent key reads as an empty string.
    EXPECT_EQ(settingValue(*table, "Token"), "");
    EXPECT_EQ(settingValue(*table, "token"), "lower");
    EXPECT_EQ(settingValue(*table, "LogLevel"), "DEBUG");
}

// One bad line rejects the whole file: the valid Token before it isn't kept either. loadConfig
// reports the failure, while loadInitial logs a warning and carries on with an empty table.
TEST_F(SettingsTest, MalformedFileFailsTheLoadAndStartsEmpty) {
    write("Token = a\nnot a key value line\n");
    Settings s(path, log);
    EXPECT_FALSE(s.loadConfig());
    s.loadInitial();
    EXPECT_TRUE(s.current()->empty());
    EXPECT_TRUE(cap->contains("WARN Failed to load initial config error="));
}

TEST_F(SettingsTest, UpdateAndDeleteRoundTripPlainValues) {
    write("Keep = me\n[Other]\nX = 1\n");
    Settings s(path, log);
    ASSERT_FALSE(s.updateConfig("Token", "abc-DEF_1.2:3/4"));
    ASSERT_FALSE(s.updateConfig("Keep", "changed"));
    ASSERT_FALSE(s.updateConfig("Interface", "Default"));
    ASSERT_FALSE(s.deleteConfigKey("Interface"));
    // A changed key keeps its place, a new one goes after the last unnamed key, and the other
    // section survives. Interface, added and then deleted, leaves no trace.
    EXPECT_EQ(read(), "Keep = changed\nToken = abc-DEF_1.2:3/4\n\n[Other]\nX = 1\n");
    expectOwnerOnly();
    // A value cannot smuggle a second key into the file.
    EXPECT_TRUE(s.updateConfig("Token", "x\nForcePlatform = lor"));
}

TEST_F(SettingsTest, ConcurrentUpdatesLoseNothing) {
    Settings s(path, log);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&s, t] {
            // Every thread writes its own keys, K0_0 to K7_19, so 8 times 20 gives 160. Two saves
            // that both started from the same old contents would drop a key and lower that count.
            for (int i = 0; i < 20; ++i) ASSERT_FALSE(s.updateConfig("K" + std::to_string(t) + "_" + std::to_string(i), "v"));
        });
    for (auto& th : threads) th.join();
    s.loadInitial();
    EXPECT_EQ(s.current()->size(), 160u);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(e.path().filename(), path.filename());
}

TEST_F(SettingsTest, ReReadAppliesEachChangedKeyOnce) {
    write("Token = old\nInterface = eth0\nLogLevel = INFO\n");
    Settings s(path, log);
    s.loadInitial();
    int tokenChanges = 0, levelChanges = 0;
    s.onTokenChanged([&] { ++tokenChanges; });
    s.onLogLevelChanged([&] { ++levelChanges; });

    // Same interface again: nothing changes, only the INFO line.
    ASSERT_FALSE(s.updateConfig("Interface", "eth0"));
    // Capturing from Info upwards leaves out debug lines, so the complete list can be compared.
    // The first handler is put back afterwards because later checks search it.
    auto infoCap = std::make_shared<CaptureHandler>(Level::Info);
    log.setHandler(infoCap);
    s.processConfigFileUpdates();
    EXPECT_EQ(infoCap->lines(), std::vector<std::string>{"INFO Processing config file updates "});
    log.setHandler(cap);
    EXPECT_EQ(tokenChanges + levelChanges, 0);

    ASSERT_FALSE(s.updateConfig("Token", "new"));
    ASSERT_FALSE(s.updateConfig("LogLevel", "DEBUG"));
    ASSERT_FALSE(s.updateConfig("ForcePlatform", "lor"));
    // One re-read covers three saves, yet each callback runs once, for its own key. The unknown
    // key is only warned about.
    s.processConfigFileUpdates();
    EXPECT_EQ(tokenChanges, 1);
    EXPECT_EQ(levelChanges, 1);
    EXPECT_EQ(s.get("Token"), "new");
    EXPECT_TRUE(cap->contains("WARN Unknown config value in ini, ignoring Key=ForcePlatform Value=lor "));

    // The file vanishes and one key is saved: every other key counts as removed.
    fs::remove(path);
    ASSERT_FALSE(s.updateConfig("Interface", "eth1"));
    // The table in memory still has Token "new" and LogLevel "DEBUG", but the recreated file holds
    // Interface alone. Losing a key counts as a change, so both counters go from 1 to 2.
    s.processConfigFileUpdates();
    EXPECT_EQ(tokenChanges, 2);
    EXPECT_EQ(levelChanges, 2);
    EXPECT_EQ(s.get("Token"), "");
    EXPECT_EQ(s.get("Interface"), "eth1");
}
