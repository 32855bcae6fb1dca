#include "cmd/lumitrove-patcher/patcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/companions/test_util.hpp"

namespace lumitrove::patcher {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(PatcherArgs, CommandLineForms) {
    struct Case {
        std::vector<std::string> args;
        Args::Action action;
        std::string path;
    } cases[] = {
        {{"-manifest", "/tmp/m.json"}, Args::Action::Run, "/tmp/m.json"},
        {{"-manifest=/tmp/m.json"}, Args::Action::Run, "/tmp/m.json"},
        {{"--manifest", "/tmp/m.json"}, Args::Action::Run, "/tmp/m.json"},
        {{}, Args::Action::Run, ""},
        {{"-manifest="}, Args::Action::Run, ""},
        {{"-h"}, Args::Action::Help, ""},
        {{"-help"}, Args::Action::Help, ""},
        {{"-verbose"}, Args::Action::BadUsage, ""},
        {{"-manifest"}, Args::Action::BadUsage, ""},
        {{"stray", "-verbose"}, Args::Action::Run, ""},
    };
    for (const auto& c : cases) {
        auto a = parseArgs(c.args);
        EXPECT_EQ(a.action, c.action) << ::testing::PrintToString(c.args);
        EXPECT_EQ(a.manifestPath, c.path) << ::testing::PrintToString(c.args);
    }
}

TEST(PatcherManifest, MembersMatchWithoutCaseAndKeepOrder) {
    auto m = parseManifest(R"({"VERSION":"1.4.0","Files":{"b.exe":"/n/b","a.dll":"/n/a"},
                              "InstallDIR":"/opt/lt","serviceName":"LumitroveLOR","extra":1})");
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->Version, "1.4.0");
    EXPECT_EQ(m->InstallDir, "/opt/lt");
    EXPECT_EQ(m->ServiceName, "LumitroveLOR");
    ASSERT_EQ(m->Files.size(), 2u);
    EXPECT_EQ(m->Files[0], (std::pair<std::string, std::string>{"b.exe", "/n/b"}));
    EXPECT_EQ(m->Files[1], (std::pair<std::string, std::string>{"a.dll", "/n/a"}));

    EXPECT_FALSE(parseManifest("<html>").ok());
    EXPECT_FALSE(parseManifest(R"({"files":["a"]})").ok());
    EXPECT_FALSE(parseManifest(R"({"version":3})").ok());
    EXPECT_FALSE(parseManifest(R"([1,2])").ok());
}

TEST(PatcherManifest, OnlyPlainFileNamesAreSafe) {
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"lumitrove-lor.exe", true}, {"a", true}, {"lib.v1.dll", true},
        {"", false}, {".", false}, {"..", false}, {"../x", false}, {"a/b", false},
        {"a\\b", false}, {"C:evil.exe", false}, {"/etc/passwd", false}, {"\\\\srv\\share", false},
        {"x..y", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSafeFileName(c.name), c.safe) << c.name;
}

// An install folder, a folder of downloaded files, the rollback root and the manifest beside them.
class PatcherRun : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    fs::path install = tmp / "install";
    fs::path downloads = tmp / "download";
    fs::path rollback = tmp / "rollback";
    fs::path manifestPath = tmp / "manifest.json";
    std::vector<std::string> lines;
    std::vector<std::chrono::seconds> sleeps;

    void writeManifest(const nlohmann::ordered_json& files, const std::string& version = "1.4.0") {
        nlohmann::ordered_json m;
        if (!files.is_null()) m["files"] = files;
        m["installDir"] = install.string();
        m["serviceName"] = "LumitroveLOR";
        m["version"] = version;
        writeFile(manifestPath, m.dump(2));
    }

    int run() {
        Env env;
        env.rollbackRoot = rollback;
        env.print = [this](std::string_view l) { lines.emplace_back(l); };
        env.sleep = [this](std::chrono::seconds d) { sleeps.push_back(d); };
        return applyUpdate(manifestPath, env);
    }
};

TEST_F(PatcherRun, ReplacesFilesAndKeepsBackups) {
    writeFile(install / "lumitrove-lor.exe", "old program");
    writeFile(downloads / "lumitrove-lor.exe", "new program");
    writeFile(rollback / "1.4.0" / "lumitrove-lor.exe", "stale backup from an earlier try");
    nlohmann::ordered_json files;
    files["lumitrove-lor.exe"] = (downloads / "lumitrove-lor.exe").string();
    files["helper.dll"] = (downloads / "lumitrove-lor.exe").string();  // a file that did not exist
    writeManifest(files);

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "new program");
    EXPECT_EQ(readFile(install / "helper.dll"), "new program");
    EXPECT_EQ(readFile(rollback / "1.4.0" / "lumitrove-lor.exe"), "old program");
    EXPECT_FALSE(fs::exists(install / "lumitrove-lor.exe.new"));
    EXPECT_FALSE(fs::exists(manifestPath));
    EXPECT_TRUE(fs::exists(downloads / "lumitrove-lor.exe"));
    EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>{std::chrono::seconds(5)});
    EXPECT_EQ(lines.front(), "Starting update to version 1.4.0");
    EXPECT_THAT(lines, Contains("Waiting for service to stop..."));
    EXPECT_THAT(lines, Contains(HasSubstr("Warning: Failed to backup helper.dll: ")));
    EXPECT_THAT(lines, Contains("Updated lumitrove-lor.exe"));
    EXPECT_THAT(lines, Contains("Update complete. The new version will be used on next login."));
    EXPECT_EQ(lines.back(), "Update completed successfully");
}

TEST_F(PatcherRun, ManifestWithoutFilesEndsCleanly) {
    writeManifest(nullptr);
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(fs::exists(manifestPath));
    EXPECT_TRUE(fs::is_directory(rollback / "1.4.0"));
    EXPECT_THAT(lines, Contains("Update complete. The new version will be used on next login."));
    EXPECT_EQ(lines.back(), "Update completed successfully");
}

TEST_F(PatcherRun, UnremovableTargetRollsBackEveryFile) {
    // A non-empty folder under the target's name cannot be deleted, even by root.
    writeFile(install / "a.dll", "old a");
    writeFile(install / "lumitrove-lor.exe" / "busy", "x");
    writeFile(downloads / "a.dll", "new a");
    writeFile(downloads / "lumitrove-lor.exe", "new program");
    nlohmann::ordered_json files;
    files["a.dll"] = (downloads / "a.dll").string();
    files["lumitrove-lor.exe"] = (downloads / "lumitrove-lor.exe").string();
    writeManifest(files);

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(readFile(install / "a.dll"), "old a");  // replaced, then restored
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe.new"), "new program");
    EXPECT_THAT(lines, Contains("Updated a.dll"));
    EXPECT_THAT(lines, Contains(HasSubstr("Failed to remove old lumitrove-lor.exe: ")));
    EXPECT_THAT(lines, Contains("Update failed, attempting rollback..."));
    EXPECT_THAT(lines, Contains(HasSubstr("Rollback failed for lumitrove-lor.exe: ")));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Rollback failed for a.dll"))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Update complete."))));
    EXPECT_EQ(lines.back(), "Update failed and was rolled back");
    EXPECT_FALSE(fs::exists(manifestPath));
}

TEST_F(PatcherRun, MissingNewFileFailsAtCopy) {
    writeFile(install / "lumitrove-lor.exe", "old program");
    nlohmann::ordered_json files;
    files["lumitrove-lor.exe"] = (downloads / "gone.exe").string();
    writeManifest(files);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
    EXPECT_THAT(lines, Contains(HasSubstr("Failed to copy lumitrove-lor.exe: ")));
}

TEST_F(PatcherRun, UnsafeNamesAreRefusedBeforeAnythingIsTouched) {
    writeFile(downloads / "evil", "payload");
    for (std::string name : {"../escape.exe", "sub/x.exe", "C:x.exe", ""}) {
        lines.clear();
        nlohmann::ordered_json files;
        files["lumitrove-lor.exe"] = (downloads / "evil").string();
        files[name] = (downloads / "evil").string();
        writeManifest(files);
        EXPECT_EQ(run(), 1) << name;
        EXPECT_TRUE(sleeps.empty()) << name;
        EXPECT_FALSE(fs::exists(rollback)) << name;
        EXPECT_FALSE(fs::exists(install)) << name;
        EXPECT_FALSE(fs::exists(tmp / "escape.exe")) << name;
        EXPECT_TRUE(fs::exists(manifestPath)) << name;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr("Invalid manifest: unsafe file name"));
    }
    writeManifest(nlohmann::ordered_json::object(), "../../x");
    EXPECT_EQ(run(), 1);
    EXPECT_FALSE(fs::exists(rollback));
}

TEST_F(PatcherRun, UnreadableOrInvalidManifest) {
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Failed to read manifest: "));
    lines.clear();
    writeFile(manifestPath, "{not json");
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Failed to parse manifest: "));
    EXPECT_TRUE(fs::exists(manifestPath));
}

TEST(PatcherProgram, ExitStatuses) {
    auto bin = testutil::binPath("lumitrove-patcher");
    auto r = testutil::runProgram(bin, {"-bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.output, HasSubstr("Path to update manifest JSON"));
    r = testutil::runProgram(bin, {"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.output, HasSubstr("-manifest string"));
    r = testutil::runProgram(bin, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("manifest path required"));
}

}  // namespace
}  // namespace lumitrove::patcher
