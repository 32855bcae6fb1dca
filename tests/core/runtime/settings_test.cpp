#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/runtime/settings.hpp"

using namespace lumitrove;
namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("lt-settings-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        path = dir / "lumitrove" / "plugin.fpp-lumitrove";
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::string read() {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir, path;
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    Logger log{cap};
};

}  // namespace

TEST_F(SettingsTest, MissingFileIsCreatedOwnerOnlyAndReportsTheOwnershipStep) {
    Settings s(path, log);
    auto table = s.loadConfig();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(cap->contains("INFO File created successfully filePath=" + path.string()));
    // What the ownership step must do depends on this machine's accounts; every outcome is checked.
    const passwd* user = ::getpwnam("fpp");
    const uid_t userId = user ? user->pw_uid : 0;
    const group* grp = ::getgrnam("fpp");
    const gid_t groupId = grp ? grp->gr_gid : 0;
    if (!user) {
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().message(), "user: unknown user fpp");
        EXPECT_TRUE(cap->contains("ERROR Failed to lookup user 'fpp' error=user: unknown user fpp"));
    } else if (!grp) {
        ASSERT_FALSE(table);
        EXPECT_TRUE(cap->contains("ERROR Failed to lookup group 'fpp' error=group: unknown group fpp"));
    } else if (table) {
        EXPECT_EQ(st.st_uid, userId);
        EXPECT_EQ(st.st_gid, groupId);
        EXPECT_TRUE(cap->contains("DEBUG File ownership set to fpp:fpp filePath=" + path.string()));
    } else {
        EXPECT_NE(::geteuid(), 0u) << "root may always hand the file over";
        EXPECT_TRUE(cap->contains("ERROR Failed to change ownership of file filePath=" + path.string()));
    }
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
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it read the file if it would
        ASSERT_FALSE(s.updateConfig("Token", "v2"));
    }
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
    EXPECT_EQ(settingValue(*table, "Token"), "");
    EXPECT_EQ(settingValue(*table, "token"), "lower");
    EXPECT_EQ(settingValue(*table, "LogLevel"), "DEBUG");
}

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
    EXPECT_EQ(read(), "Keep = changed\nToken = abc-DEF_1.2:3/4\n\n[Other]\nX = 1\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A value cannot smuggle a second key into the file.
    EXPECT_TRUE(s.updateConfig("Token", "x\nForcePlatform = lor"));
}

TEST_F(SettingsTest, ConcurrentUpdatesLoseNothing) {
    Settings s(path, log);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&s, t] {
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
    auto infoCap = std::make_shared<CaptureHandler>(Level::Info);
    log.setHandler(infoCap);
    s.processConfigFileUpdates();
    EXPECT_EQ(infoCap->lines(), std::vector<std::string>{"INFO Processing config file updates "});
    log.setHandler(cap);
    EXPECT_EQ(tokenChanges + levelChanges, 0);

    ASSERT_FALSE(s.updateConfig("Token", "new"));
    ASSERT_FALSE(s.updateConfig("LogLevel", "DEBUG"));
    ASSERT_FALSE(s.updateConfig("ForcePlatform", "lor"));
    s.processConfigFileUpdates();
    EXPECT_EQ(tokenChanges, 1);
    EXPECT_EQ(levelChanges, 1);
    EXPECT_EQ(s.get("Token"), "new");
    EXPECT_TRUE(cap->contains("WARN Unknown config value in ini, ignoring Key=ForcePlatform Value=lor "));

    // The file vanishes and one key is saved: every other key counts as removed.
    fs::remove(path);
    ASSERT_FALSE(s.updateConfig("Interface", "eth1"));
    s.processConfigFileUpdates();
    EXPECT_EQ(tokenChanges, 2);
    EXPECT_EQ(levelChanges, 2);
    EXPECT_EQ(s.get("Token"), "");
    EXPECT_EQ(s.get("Interface"), "eth1");
}
