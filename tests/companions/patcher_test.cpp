#include "cmd/lumitrove-patcher/patcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <map>
#include <numeric>
#include <set>

#include "internal/platform/utf8_path.hpp"
#include "tests/companions/test_util.hpp"
#include "tests/support/process.hpp"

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
    std::vector<std::string> steps;
    std::set<std::string> failingSteps;
    std::map<std::string, int> busySteps;  // step -> how many more times it finds its file in use
    std::vector<std::chrono::milliseconds> pauses;
    fs::path dataRoot;

    void writeManifest(const nlohmann::ordered_json& files, const std::string& version = "1.4.0",
                       const nlohmann::ordered_json& sha256 = nullptr) {
        nlohmann::ordered_json m;
        if (!files.is_null()) m["files"] = files;
        m["installDir"] = install.string();
        m["serviceName"] = "LumitroveLOR";
        m["version"] = version;
        if (!sha256.is_null()) m["sha256"] = sha256;
        writeFile(manifestPath, m.dump(2));
    }
    // One file to replace, its new content downloaded, with or without its checksum.
    void offer(const std::string& name, const std::string& content, bool withSha = true) {
        writeFile(downloads / name, content);
        files[name] = (downloads / name).string();
        if (withSha) sha[name] = testutil::sha256Hex(content);
        writeManifest(files, "1.4.0", sha.empty() ? nlohmann::ordered_json() : sha);
    }
    nlohmann::ordered_json files = nlohmann::ordered_json::object(), sha = nlohmann::ordered_json::object();

    Env env() {
        Env e;
        e.rollbackRoot = rollback;
        e.dataRoot = dataRoot;
        e.print = [this](std::string_view l) { lines.emplace_back(l); };
        e.sleep = [this](std::chrono::seconds d) { sleeps.push_back(d); };
        e.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        e.checkpoint = [this](std::string_view step) -> Status {
            steps.emplace_back(step);
            if (failingSteps.count(std::string(step))) return Error("injected failure");
            if (auto busy = busySteps.find(std::string(step)); busy != busySteps.end() && busy->second != 0) {
                --busy->second;
                return Error("rename: The process cannot access the file because it is being used by another process.",
                             platform::kInUseKind);
            }
            return ok();
        };
        return e;
    }
    int run() { return applyUpdate(manifestPath, env()); }
    std::string version() { return readFile(install / "lumitrove-lor.version"); }
};

TEST_F(PatcherRun, ReplacesFilesKeepingModesAndBackups) {
    writeFile(install / "lumitrove-lor.exe", "old program");
    fs::permissions(install / "lumitrove-lor.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                       fs::perms::others_read | fs::perms::others_exec);
    writeFile(rollback / "1.4.0" / "lumitrove-lor.exe", "stale backup from an earlier try");
    offer("lumitrove-lor.exe", "new program");
    offer("helper.dll", "new helper");  // a file that did not exist

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "new program");
    EXPECT_EQ(readFile(install / "helper.dll"), "new helper");
    if (testutil::kPosixHost) {
        // The new program runs like the old one did: the mode comes from the file it replaces.
        EXPECT_EQ(fs::status(install / "lumitrove-lor.exe").permissions(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
        EXPECT_EQ(fs::status(install / "helper.dll").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
    EXPECT_EQ(readFile(rollback / "1.4.0" / "lumitrove-lor.exe"), "old program");
    EXPECT_EQ(version(), "1.4.0\n");
    for (const auto& e : fs::directory_iterator(install)) EXPECT_NE(e.path().extension(), ".new") << e.path();
    EXPECT_FALSE(fs::exists(manifestPath));
    EXPECT_TRUE(fs::exists(downloads / "lumitrove-lor.exe"));
    EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>{std::chrono::seconds(5)});
    EXPECT_EQ(lines.front(), "Starting update to version 1.4.0");
    EXPECT_THAT(lines, Contains("Waiting for service to stop..."));
    EXPECT_THAT(lines, Contains(HasSubstr("Warning: Failed to backup helper.dll: ")));
    EXPECT_THAT(lines, Contains("Updated lumitrove-lor.exe"));
    EXPECT_THAT(lines, Contains("Update complete. The new version will be used on next login."));
    EXPECT_EQ(lines.back(), "Update completed successfully");
    // Every backup is taken before the first replacement.
    auto firstReplace = std::find_if(steps.begin(), steps.end(), [](auto& s) { return s.rfind("replace ", 0) == 0; });
    EXPECT_TRUE(std::none_of(firstReplace, steps.end(), [](auto& s) { return s.rfind("backup ", 0) == 0; }));
}

TEST_F(PatcherRun, ManifestWithoutFilesEndsCleanly) {
    writeManifest(nullptr);
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(fs::exists(manifestPath));
    EXPECT_TRUE(fs::is_directory(rollback / "1.4.0"));
    EXPECT_FALSE(fs::exists(install / "lumitrove-lor.version"));
    EXPECT_THAT(lines, Contains("Update complete. The new version will be used on next login."));
    EXPECT_EQ(lines.back(), "Update completed successfully");
}

TEST_F(PatcherRun, AFailedReplacementRestoresOnlyWhatWasReplaced) {
    writeFile(install / "a.dll", "old a");
    writeFile(install / "lumitrove-lor.exe", "old program");
    writeFile(install / "lumitrove-lor.version", "1.3.3\n");
    offer("a.dll", "new a");
    offer("lumitrove-lor.exe", "new program");
    failingSteps = {"replace lumitrove-lor.exe"};

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(readFile(install / "a.dll"), "old a");  // replaced, then restored
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
    EXPECT_EQ(version(), "1.3.3\n");
    EXPECT_FALSE(fs::exists(install / "lumitrove-lor.exe.new"));
    EXPECT_FALSE(fs::exists(install / "a.dll.new"));
    EXPECT_THAT(steps, Contains("restore a.dll"));
    EXPECT_THAT(steps, Not(Contains("restore lumitrove-lor.exe")));
    EXPECT_THAT(lines, Contains("Updated a.dll"));
    EXPECT_THAT(lines, Contains("Failed to rename lumitrove-lor.exe: injected failure"));
    EXPECT_THAT(lines, Contains("Update failed, attempting rollback..."));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Rollback failed"))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Update complete."))));
    EXPECT_EQ(lines.back(), "Update failed and was rolled back");
    EXPECT_FALSE(fs::exists(manifestPath));
}

TEST_F(PatcherRun, AFailedRollbackSaysWhatIsLeftWhere) {
    writeFile(install / "a.dll", "old a");
    writeFile(install / "lumitrove-lor.exe", "old program");
    offer("a.dll", "new a");
    offer("lumitrove-lor.exe", "new program");
    failingSteps = {"replace lumitrove-lor.exe", "restore a.dll"};

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(readFile(install / "a.dll"), "new a");
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
    EXPECT_THAT(lines, Contains("Rollback failed for a.dll: injected failure"));
    EXPECT_THAT(lines, Not(Contains("Update failed and was rolled back")));
    EXPECT_EQ(lines.back(), "Update failed and the rollback is incomplete: " + (install / "a.dll").string() +
                                " is the new version (the old one is in " + (rollback / "1.4.0" / "a.dll").string() + ")");
}

TEST_F(PatcherRun, RefusalsBeforeAnyReplacementChangeNothing) {
    struct Case {
        std::string name;
        std::function<void()> setUp;
        std::string line;
    } cases[] = {
        {"download swapped after its checksum was taken",
         [&] {
             offer("lumitrove-lor.exe", "new program");
             writeFile(downloads / "lumitrove-lor.exe", "evil program");
         },
         "Failed to copy lumitrove-lor.exe: checksum mismatch: expected " + testutil::sha256Hex("new program") +
             ", got " + testutil::sha256Hex("evil program")},
        {"new file missing",
         [&] {
             offer("lumitrove-lor.exe", "new program");
             fs::remove(downloads / "lumitrove-lor.exe");
         },
         "Failed to copy lumitrove-lor.exe: open "},
        {"backup cannot be written",
         [&] {
             offer("lumitrove-lor.exe", "new program");
             writeFile(rollback / "1.4.0" / "lumitrove-lor.exe" / "in-the-way", "x");
         },
         "Failed to backup lumitrove-lor.exe: "},
        {"target is a folder",
         [&] {
             offer("a.dll", "new a");
             fs::create_directories(install / "a.dll" / "busy");
         },
         "Failed to copy a.dll: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::remove_all(rollback);
        fs::remove_all(downloads);
        files = sha = nlohmann::ordered_json::object();
        lines.clear();
        writeFile(install / "lumitrove-lor.exe", "old program");
        writeFile(install / "lumitrove-lor.version", "1.3.3\n");
        c.setUp();
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
        EXPECT_EQ(version(), "1.3.3\n");
        for (const auto& e : fs::directory_iterator(install)) EXPECT_NE(e.path().extension(), ".new") << e.path();
        EXPECT_THAT(lines, Contains(HasSubstr(c.line)));
        EXPECT_EQ(lines.back(), "Update failed; no installed file was changed");
        EXPECT_THAT(lines, Not(Contains(HasSubstr("Updated "))));
        EXPECT_THAT(lines, Not(Contains(HasSubstr("rolled back"))));
    }
}

TEST_F(PatcherRun, BackupsGoOnlyWhereNobodyElseCanWrite) {
    if (!testutil::kPosixHost) GTEST_SKIP() << "opens the folder to others with POSIX modes; Windows checks ACLs";
    writeFile(install / "lumitrove-lor.exe", "old program");
    writeFile(rollback / "1.4.0" / "planted", "x");
    fs::permissions(rollback / "1.4.0", fs::perms::all);
    offer("lumitrove-lor.exe", "new program");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(lines.back(), "Failed to create rollback directory: " + (rollback / "1.4.0").string() +
                                " is not a private folder: others may write into it");
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
    EXPECT_FALSE(fs::exists(rollback / "1.4.0" / "lumitrove-lor.exe"));

    fs::permissions(rollback / "1.4.0", fs::perms::owner_all);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(fs::status(rollback).permissions(), fs::perms::owner_all);
    EXPECT_EQ(readFile(rollback / "1.4.0" / "lumitrove-lor.exe"), "old program");
}

TEST_F(PatcherRun, TheSameUpdateTwiceKeepsTheEarlierBackups) {
    writeFile(install / "lumitrove-lor.exe", "old program");
    offer("lumitrove-lor.exe", "new program");
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(readFile(rollback / "1.4.0" / "lumitrove-lor.exe"), "old program");

    // Handed the same update again (version file and all): nothing is touched.
    lines.clear();
    offer("lumitrove-lor.exe", "new program");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(lines.back(), "Version 1.4.0 is already installed; nothing was changed");
    EXPECT_EQ(readFile(rollback / "1.4.0" / "lumitrove-lor.exe"), "old program");

    // Without the version file, a file that already holds the new content is left and not backed up.
    fs::remove(install / "lumitrove-lor.version");
    lines.clear();
    offer("lumitrove-lor.exe", "new program");
    EXPECT_EQ(run(), 0);
    EXPECT_THAT(lines, Contains("Already up to date: lumitrove-lor.exe"));
    EXPECT_EQ(readFile(rollback / "1.4.0" / "lumitrove-lor.exe"), "old program");
    EXPECT_EQ(version(), "1.4.0\n");
}

TEST_F(PatcherRun, OnlyAManifestAndFilesNobodyElseCouldWriteAreTrusted) {
    writeFile(install / "lumitrove-lor.exe", "old program");
    struct Case {
        std::string name;
        std::function<void()> setUp;
        std::string line;
        // The case opens a file or folder to others with POSIX modes, or plants a symbolic link,
        // which Wine cannot.
        bool needsPosixHost = true;
    } cases[] = {
        {"manifest writable by others",
         [&] {
             offer("lumitrove-lor.exe", "new program");
             fs::permissions(manifestPath, fs::perms::all);
         },
         "Failed to read manifest: " + manifestPath.string() + " may be written by other users"},
        {"manifest in a folder others may write",
         [&] {
             offer("lumitrove-lor.exe", "new program");
             fs::permissions(tmp.path(), fs::perms::all);
         },
         "Failed to read manifest: the folder of " + manifestPath.string() + " may be written by other users"},
        {"manifest is a link",
         [&] {
             offer("lumitrove-lor.exe", "new program");
             fs::rename(manifestPath, tmp / "real.json");
             fs::create_symlink(tmp / "real.json", manifestPath);
         },
         "Failed to read manifest: " + manifestPath.string() + " is not a regular file"},
        {"new file without checksum that others may write",
         [&] {
             offer("lumitrove-lor.exe", "new program", false);
             fs::permissions(downloads / "lumitrove-lor.exe", fs::perms::all);
         },
         "Invalid manifest: new file for lumitrove-lor.exe has no sha256: " + (downloads / "lumitrove-lor.exe").string() +
             " may be written by other users"},
        {"checksum of a file not replaced",
         [&] {
             offer("lumitrove-lor.exe", "new program");
             sha["other.dll"] = std::string(64, 'a');
             writeManifest(files, "1.4.0", sha);
         },
         "Invalid manifest: sha256 given for \"other.dll\", which the manifest does not replace", false},
        {"checksum that is not one",
         [&] {
             offer("lumitrove-lor.exe", "new program");
             sha["lumitrove-lor.exe"] = "abc";
             writeManifest(files, "1.4.0", sha);
         },
         "Invalid manifest: sha256 of \"lumitrove-lor.exe\" is not 64 hexadecimal characters", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsPosixHost && !testutil::kPosixHost) continue;
        fs::permissions(tmp.path(), fs::perms::owner_all);
        fs::remove(manifestPath);
        files = sha = nlohmann::ordered_json::object();
        lines.clear();
        c.setUp();
        EXPECT_EQ(run(), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
        EXPECT_FALSE(fs::exists(rollback));
    }
    fs::permissions(tmp.path(), fs::perms::owner_all);
    // The form without checksums still applies when its files are private.
    fs::remove(manifestPath);
    fs::remove(downloads / "lumitrove-lor.exe");
    files = sha = nlohmann::ordered_json::object();
    offer("lumitrove-lor.exe", "new program", false);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "new program");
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

// The phases one at a time, on the state each hands to the next.
class PatcherPhases : public PatcherRun {
protected:
    // The state after reading the manifest and preparing the rollback folder.
    UpdateState start() {
        UpdateState s;
        auto m = readManifest(manifestPath, env());
        EXPECT_TRUE(m.ok()) << m.error().message();
        s.manifest = *m;
        s.installDir = s.manifest.InstallDir;
        auto dir = prepareRollbackDir(s.manifest, env());
        EXPECT_TRUE(dir.ok()) << dir.error().message();
        s.rollbackDir = *dir;
        return s;
    }
    const FileStep& file(const UpdateState& s, const std::string& name) {
        auto it = std::find_if(s.files.begin(), s.files.end(), [&](const FileStep& f) { return f.name == name; });
        EXPECT_NE(it, s.files.end()) << name;
        return *it;
    }
};

TEST_F(PatcherPhases, StagingWritesBesideTheTargetsAndChangesNoneOfThem) {
    writeFile(install / "lumitrove-lor.exe", "old program");
    writeFile(install / "same.dll", "same");
    offer("lumitrove-lor.exe", "new program");
    offer("same.dll", "same");
    offer("helper.dll", "new helper");
    UpdateState s = start();
    ASSERT_FALSE(stageFiles(s, env()));

    std::vector<std::string> names;
    for (const auto& f : s.files) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"lumitrove-lor.exe", "same.dll", "helper.dll", "lumitrove-lor.version"}));
    EXPECT_TRUE(file(s, "lumitrove-lor.exe").existed);
    EXPECT_FALSE(file(s, "helper.dll").existed);
    EXPECT_TRUE(file(s, "same.dll").unchanged);
    EXPECT_TRUE(file(s, "lumitrove-lor.version").quiet);
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe.new"), "new program");
    EXPECT_EQ(readFile(install / "lumitrove-lor.version.new"), "1.4.0\n");
    EXPECT_FALSE(fs::exists(install / "same.dll.new"));
    EXPECT_FALSE(fs::exists(install / "helper.dll"));
    EXPECT_TRUE(std::none_of(s.files.begin(), s.files.end(), [](const FileStep& f) { return f.replaced; }));

    dropStaged(s);
    for (const auto& e : fs::directory_iterator(install)) EXPECT_NE(e.path().extension(), ".new") << e.path();
}

TEST_F(PatcherPhases, BackupTakesOnlyOriginalsThatWillBeReplaced) {
    writeFile(install / "lumitrove-lor.exe", "old program");
    writeFile(install / "same.dll", "same");
    offer("lumitrove-lor.exe", "new program");
    offer("same.dll", "same");
    UpdateState s = start();
    ASSERT_FALSE(stageFiles(s, env()));
    ASSERT_FALSE(backUpOriginals(s, env()));
    EXPECT_EQ(readFile(s.rollbackDir / "lumitrove-lor.exe"), "old program");
    EXPECT_FALSE(fs::exists(s.rollbackDir / "same.dll"));
    EXPECT_FALSE(fs::exists(s.rollbackDir / "lumitrove-lor.version"));  // there was none
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
}

TEST_F(PatcherPhases, ReplaceStopsAtTheFirstFailureAndRollbackUndoesOnlyWhatItDid) {
    writeFile(install / "a.dll", "old a");
    writeFile(install / "lumitrove-lor.exe", "old program");
    offer("new.dll", "new file");
    offer("a.dll", "new a");
    offer("lumitrove-lor.exe", "new program");
    UpdateState s = start();
    ASSERT_FALSE(stageFiles(s, env()));
    ASSERT_FALSE(backUpOriginals(s, env()));
    failingSteps = {"replace lumitrove-lor.exe"};

    auto err = replaceFiles(s, env());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "Failed to rename lumitrove-lor.exe: injected failure");
    EXPECT_TRUE(file(s, "new.dll").replaced);
    EXPECT_TRUE(file(s, "a.dll").replaced);
    EXPECT_FALSE(file(s, "lumitrove-lor.exe").replaced);
    EXPECT_EQ(readFile(install / "a.dll"), "new a");

    dropStaged(s);
    EXPECT_TRUE(rollBack(s, env()).empty());
    EXPECT_EQ(readFile(install / "a.dll"), "old a");
    EXPECT_FALSE(fs::exists(install / "new.dll"));  // it did not exist before
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
    // Newest first, and nothing that was not replaced.
    std::vector<std::string> restores;
    for (const auto& st : steps) {
        if (st.rfind("restore ", 0) == 0) restores.push_back(st);
    }
    EXPECT_EQ(restores, (std::vector<std::string>{"restore a.dll", "restore new.dll"}));
}

TEST(PatcherRetry, FilesInUseAreTriedAgainForAboutThirtySeconds) {
    using std::chrono::milliseconds;
    auto all = inUseRetryPauses();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), milliseconds(250));
    EXPECT_EQ(std::accumulate(all.begin(), all.end(), milliseconds(0)), milliseconds(30000));
    EXPECT_LE(*std::max_element(all.begin(), all.end()), milliseconds(5000));

    const Error inUse("in use", platform::kInUseKind), other("disk full");
    struct Case {
        std::string name;
        std::vector<Error> failures;  // what the tries return before the first success
        bool succeeds;
        size_t tries;
    } cases[] = {
        {"free at once", {}, true, 1},
        {"in use for three tries", {inUse, inUse, inUse}, true, 4},
        {"in use past the budget", std::vector<Error>(all.size() + 5, inUse), false, all.size() + 1},
        {"another error is not retried", {other, inUse}, false, 1},
        {"in use, then another error", {inUse, inUse, other}, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t tries = 0;
        std::vector<milliseconds> slept;
        std::vector<std::string> printed;
        Env env;
        env.print = [&](std::string_view l) { printed.emplace_back(l); };
        env.pause = [&](milliseconds d) { slept.push_back(d); };
        Status got = retryWhileInUse(
            [&]() -> Status {
                ++tries;
                if (tries <= c.failures.size()) return c.failures[tries - 1];
                return ok();
            },
            env, "the file");
        EXPECT_EQ(!got, c.succeeds);
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(slept, std::vector<milliseconds>(all.begin(), all.begin() + (c.tries - 1)));
        EXPECT_EQ(printed.size(), c.tries > 1 ? 1u : 0u);
    }
}

TEST_F(PatcherRun, AReplacementInUseIsRetriedAndOneInUseTooLongIsRolledBack) {
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        int busyTries;  // -1: never free
        int status;
        std::string program, dll, lastLine;
        milliseconds paused;
    } cases[] = {
        {"free after two tries", 2, 0, "new program", "new a", "Update completed successfully", milliseconds(750)},
        {"never free", -1, 1, "old program", "old a", "Update failed and was rolled back", milliseconds(30000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::remove_all(rollback);
        files = sha = nlohmann::ordered_json::object();
        lines.clear();
        pauses.clear();
        writeFile(install / "a.dll", "old a");
        writeFile(install / "lumitrove-lor.exe", "old program");
        offer("a.dll", "new a");
        offer("lumitrove-lor.exe", "new program");
        busySteps = {{"replace lumitrove-lor.exe", c.busyTries}};
        EXPECT_EQ(run(), c.status);
        EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), c.program);
        EXPECT_EQ(readFile(install / "a.dll"), c.dll);
        EXPECT_EQ(std::accumulate(pauses.begin(), pauses.end(), milliseconds(0)), c.paused);
        EXPECT_THAT(lines, Contains((install / "lumitrove-lor.exe").string() + " is in use; trying again for up to 30 seconds"));
        EXPECT_EQ(lines.back(), c.lastLine);
    }
}

TEST_F(PatcherRun, AFileLeftAsideByAnInterruptedRunIsPutBackAndOldOnesRemoved) {
    // Killed between moving the running program aside and moving the new one in: no program at
    // the name, the original beside it.
    writeFile(install / "lumitrove-lor.exe.old", "old program");
    writeFile(install / "a.dll", "old a");
    writeFile(install / "a.dll.old", "a from two updates ago");
    offer("lumitrove-lor.exe", "new program");
    offer("a.dll", "new a");
    EXPECT_EQ(run(), 0);
    EXPECT_THAT(lines, Contains("Put back " + (install / "lumitrove-lor.exe").string() + " from " +
                                (install / "lumitrove-lor.exe.old").string() + ", left by an interrupted update"));
    EXPECT_EQ(readFile(rollback / "1.4.0" / "lumitrove-lor.exe"), "old program");
    EXPECT_EQ(readFile(rollback / "1.4.0" / "a.dll"), "old a");
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "new program");
    EXPECT_FALSE(fs::exists(install / "lumitrove-lor.exe.old"));
    EXPECT_FALSE(fs::exists(install / "a.dll.old"));
}

TEST_F(PatcherRun, EveryFolderFromTheDataRootDownMustBeOurs) {
    if (!testutil::kPosixHost) GTEST_SKIP() << "opens folders to others with POSIX modes; Windows has its own test";
    dataRoot = tmp.path();
    writeFile(install / "lumitrove-lor.exe", "old program");
    struct Case {
        std::string name;
        fs::path manifestAt, rollbackAt, loosened;
        bool chown = false;  // give the folder to another user instead (needs root)
        std::string line;
    } cases[] = {
        {"manifest two folders below a folder others may write", tmp / "LOR" / "updates" / "m.json", tmp / "rollback",
         tmp / "LOR", false, "Failed to read manifest: " + (tmp / "LOR").string() + " may be written by other users"},
        {"rollback folder below one others may write", tmp / "m.json", tmp / "data" / "rollback", tmp / "data", false,
         "Failed to create rollback directory: " + (tmp / "data").string() + " may be written by other users"},
        {"rollback folder below another user's", tmp / "m.json", tmp / "data" / "rollback", tmp / "data", true,
         "Failed to create rollback directory: " + (tmp / "data").string() + " belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "LOR");
        fs::remove_all(tmp / "data");
        fs::remove_all(tmp / "rollback");
        fs::remove(tmp / "m.json");
        files = sha = nlohmann::ordered_json::object();
        lines.clear();
        manifestPath = c.manifestAt;
        rollback = c.rollbackAt;
        fs::create_directories(manifestPath.parent_path());
        fs::create_directories(c.loosened);
        offer("lumitrove-lor.exe", "new program");
        if (c.chown) {
            if (testutil::runProgram("/bin/chown", {"65534", c.loosened.string()}).status != 0) continue;  // not root
        } else {
            fs::permissions(c.loosened, fs::perms::all);
        }
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");

        // The same folders closed again: the update goes through.
        if (c.chown) testutil::runProgram("/bin/chown", {std::to_string(0), c.loosened.string()});
        fs::permissions(c.loosened, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        EXPECT_EQ(run(), 0) << ::testing::PrintToString(lines);
        EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "new program");
        writeFile(install / "lumitrove-lor.exe", "old program");
        fs::remove(install / "lumitrove-lor.version");
    }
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

// The real program on a prepared install: an old connector, a downloaded new one, its manifest.
class PatcherProgramRun : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    fs::path install = tmp / "install";
    fs::path manifestPath = tmp / "manifest.json";
    fs::path rollback = tmp / "pd" / "Lumitrove" / "rollback" / "1.4.0";
    std::vector<std::string> env = {"ProgramData=" + (tmp / "pd").string(), "LUMITROVE_PATCHER_WAIT=0"};
    const std::string oldProgram = "#!/bin/sh\necho old connector\n";
    const std::string newProgram = "#!/bin/sh\necho new connector\n";

    void prepare(const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& files) {
        nlohmann::ordered_json m, list = nlohmann::ordered_json::object(), sha = nlohmann::ordered_json::object();
        for (const auto& [name, contents] : files) {
            writeFile(install / name, contents.first);
            fs::permissions(install / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
            writeFile(tmp / "download" / name, contents.second);
            list[name] = (tmp / "download" / name).string();
            sha[name] = testutil::sha256Hex(contents.second);
        }
        m["files"] = list;
        m["installDir"] = install.string();
        m["serviceName"] = "LumitroveLOR";
        m["version"] = "1.4.0";
        m["sha256"] = sha;
        writeFile(manifestPath, m.dump(2));
    }
    std::string bin() { return testutil::binPath("lumitrove-patcher").string(); }
};

TEST_F(PatcherProgramRun, EveryLineAlsoGoesToTheLogWithItsDate) {
    fs::create_directories(tmp / "pd" / "Lumitrove" / "LOR" / "logs");
    prepare({{"lumitrove-lor", {oldProgram, newProgram}}});
    auto r = testutil::runProgram(bin(), {"-manifest", manifestPath.string()}, env);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string log = readFile(tmp / "pd" / "Lumitrove" / "LOR" / "logs" / "patcher.log");
    // "2026/12/18 08:00:00 " before each line: digits where the pattern has 9.
    const std::string shape = "9999/99/99 99:99:99 Starting update to version 1.4.0\n";
    ASSERT_GE(log.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '9') EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[i]))) << log;
        else EXPECT_EQ(log[i], shape[i]) << log;
    }
    EXPECT_THAT(log, HasSubstr(" Update completed successfully\n"));
    // The console has the same lines.
    EXPECT_THAT(r.output, HasSubstr(" Update completed successfully"));
}

TEST_F(PatcherProgramRun, AFullDiskDuringBackupLeavesEveryOriginalIntact) {
    if (!testutil::kPosixHost) GTEST_SKIP() << "the full disk is played by a POSIX shell's file size limit (ulimit -f)";
    prepare({{"a.dll", {std::string(1000, 'a'), std::string(100, 'A')}},
             {"lumitrove-lor", {oldProgram + std::string(200000, '#'), newProgram}}});
    std::string beforeA = testutil::sha256Hex(readFile(install / "a.dll"));
    std::string beforeLor = testutil::sha256Hex(readFile(install / "lumitrove-lor"));
    // A file size limit in the child stands for a full disk: writes past 150 blocks fail (EFBIG).
    auto r = testutil::runProgram("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 150; exec \"$0\" -manifest \"$1\"", bin(),
                                              manifestPath.string()}, env);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr("Failed to backup lumitrove-lor: write "));
    EXPECT_THAT(r.output, HasSubstr("File too large"));
    EXPECT_THAT(r.output, HasSubstr("Update failed; no installed file was changed\n"));
    EXPECT_THAT(r.output, Not(HasSubstr("Updated ")));
    EXPECT_THAT(r.output, Not(HasSubstr("rolled back")));
    EXPECT_EQ(testutil::sha256Hex(readFile(install / "a.dll")), beforeA);
    EXPECT_EQ(testutil::sha256Hex(readFile(install / "lumitrove-lor")), beforeLor);
    EXPECT_FALSE(fs::exists(install / "lumitrove-lor.version"));
    for (const auto& e : fs::directory_iterator(install)) EXPECT_NE(e.path().extension(), ".new") << e.path();
}

// Runs the applier until it reports the step, then kills it.
void killAtStep(const std::string& program, const fs::path& manifest, std::vector<std::string> env,
                const std::string& step, const fs::path& outFile) {
    env.push_back("LUMITROVE_PATCHER_STOP_AT=" + step);
    lumitrove::testing::Process child(program, {"-manifest", manifest.string()}, testutil::environmentWith(env), {},
                                      lumitrove::testing::ProcessIO{outFile, false});
    EXPECT_TRUE(lumitrove::testing::waitForText(outFile, "Stopped at " + step, std::chrono::seconds(20)));
    child.signal(testutil::kKillSignal);
    child.wait();
}

// The service hands the manifest's path over as a program argument and names the folders in it as
// UTF-8 text; a user's Windows may well have accented, Greek or CJK names on the way.
TEST_F(PatcherProgramRun, NonAsciiFoldersAndManifestPath) {
    using lumitrove::platform::pathFromUtf8;
    const fs::path base = tmp.path() / pathFromUtf8("Données Ελλάδα 日本");
    install = base / pathFromUtf8("Programme – José");
    manifestPath = base / pathFromUtf8("mise à jour 🎄.json");
    prepare({{"lumitrove-lor.exe", {oldProgram, newProgram}}});
    auto r = testutil::runProgram(bin(), {"-manifest", lumitrove::platform::pathToUtf8(manifestPath)}, env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), newProgram);
    EXPECT_EQ(readFile(rollback / "lumitrove-lor.exe"), oldProgram);
    EXPECT_FALSE(fs::exists(manifestPath));
}

TEST_F(PatcherProgramRun, AKillAtAnyStepLeavesAWholeConnectorAndARerunFinishes) {
    for (std::string step : {"stage lumitrove-lor", "backup lumitrove-lor", "replace lumitrove-lor", "replaced lumitrove-lor",
                             "replace lumitrove-lor.version", "replaced lumitrove-lor.version", "end"}) {
        SCOPED_TRACE(step);
        fs::remove_all(tmp / "pd");
        fs::remove_all(install);
        prepare({{"lumitrove-lor", {oldProgram, newProgram}}});
        killAtStep(bin(), manifestPath, env, step, tmp / "applier-output.txt");
        // Whatever the moment, the connector is one whole program (that starts, where a script can).
        EXPECT_THAT(readFile(install / "lumitrove-lor"), ::testing::AnyOf(oldProgram, newProgram));
        if (testutil::kPosixHost) {
            auto ran = testutil::runProgram(install / "lumitrove-lor", {});
            EXPECT_EQ(ran.status, 0);
            EXPECT_THAT(ran.output, ::testing::AnyOf("old connector\n", "new connector\n"));
        }

        auto again = testutil::runProgram(bin(), {"-manifest", manifestPath.string()}, env);
        EXPECT_EQ(again.status, 0) << again.output;
        EXPECT_EQ(readFile(install / "lumitrove-lor"), newProgram);
        EXPECT_EQ(readFile(install / "lumitrove-lor.version"), "1.4.0\n");
        EXPECT_EQ(readFile(rollback / "lumitrove-lor"), oldProgram);
        for (const auto& e : fs::directory_iterator(install)) EXPECT_NE(e.path().extension(), ".new") << e.path();
    }
}

}  // namespace
}  // namespace lumitrove::patcher
