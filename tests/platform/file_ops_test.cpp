#include "internal/platform/file_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "internal/platform/system.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool onWindows() { return std::string_view(hostOSName()) == "Windows"; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A scratch folder with a victim file outside it that nothing may ever touch.
class FileOpsTest : public ::testing::Test {
protected:
    fs::path root = fs::temp_directory_path() / ("lt-fileops-" + std::to_string(std::random_device{}()));
    fs::path work = root / "work";
    fs::path victimDir = root / "victim";
    fs::path victim = victimDir / "secret.txt";

    void SetUp() override {
        fs::create_directories(work);
        put(victim, "victim content");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Links need a privilege on Windows; where they cannot be made the case is skipped.
    bool link(const fs::path& target, const fs::path& at) {
        std::error_code ec;
        fs::create_directory_symlink(target, at, ec);
        if (ec) fs::create_symlink(target, at, ec);
        return !ec;
    }
    void expectVictimUntouched() {
        EXPECT_EQ(slurp(victim), "victim content");
        EXPECT_EQ(std::distance(fs::directory_iterator(victimDir), fs::directory_iterator()), 1);
    }
};

// Names as LOR users give them reach the file system unchanged through pathFromUtf8 and come
// back the same through pathToUtf8. The same UTF-8 text used as a narrow path is read in the ANSI
// code page on Windows and names another file, which is why nothing else may make paths.
TEST_F(FileOpsTest, Utf8NamesRoundTripAndNarrowTextMissesThemOnWindows) {
    const std::string names[] = {"Noël für José", "Χριστούγεννα", "きよしこの夜", "Jingle 🎄🔔", "Ünïcödé – ß"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path dir = work / pathFromUtf8(name);
        const fs::path file = dir / pathFromUtf8(name + ".lss");
        ASSERT_FALSE(createDirectories(dir, 0755));
        ASSERT_FALSE(writeFileAtomic(file, name, 0644));
        auto text = readFileNoFollow(file, 1024);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, name);
        auto info = fileInfo(file);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->isRegular);
        std::vector<std::string> listed;
        for (const auto& entry : fs::directory_iterator(dir)) listed.push_back(pathToUtf8(entry.path().filename()));
        EXPECT_EQ(listed, std::vector<std::string>{name + ".lss"});
        EXPECT_EQ(pathToUtf8(file), pathToUtf8(dir) + static_cast<char>(fs::path::preferred_separator) + name + ".lss");
        std::error_code ec;
        EXPECT_EQ(fs::exists(work / name / (name + ".lss"), ec), !onWindows());
    }
}

TEST_F(FileOpsTest, ExclusiveCreationRefusesEveryExistingName) {
    struct Case {
        std::string name;
        std::function<bool(const fs::path&)> plant;  // false: the host cannot make it (links on Windows)
    } cases[] = {
        {"file", [&](const fs::path& p) { put(p, "old"); return fs::exists(p); }},
        {"folder", [&](const fs::path& p) { return fs::create_directory(p); }},
        {"link to a victim", [&](const fs::path& p) { return link(victim, p); }},
        {"dangling link", [&](const fs::path& p) { return link(victimDir / "new-file", p); }},
    };
    for (const auto& c : cases) {
        fs::path p = work / ("x-" + std::to_string(&c - cases));
        if (!c.plant(p)) continue;
        auto f = createExclusive(p, 0600);
        EXPECT_FALSE(f.ok()) << c.name;
        EXPECT_FALSE(fs::exists(victimDir / "new-file")) << c.name;
        expectVictimUntouched();
        // Reading never follows a link at the name either.
        if (fs::is_symlink(p)) {
            EXPECT_FALSE(readFileNoFollow(p, 1000).ok()) << c.name;
        }
    }
    auto fresh = createExclusive(work / "fresh", 0600);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    EXPECT_FALSE(fresh->writeAll("data"));
    EXPECT_FALSE(fresh->sync());
    EXPECT_FALSE(fresh->close());
    EXPECT_EQ(slurp(work / "fresh"), "data");
}

TEST_F(FileOpsTest, CopiesKeepTheRequestedModeWhateverTheUmask) {
    if (onWindows()) GTEST_SKIP() << "POSIX permission bits";
    put(work / "program", "#!/bin/sh\necho hi\n");
    std::string seen;
    // 0775 would come out 0755 under the usual umask if the mode were left to it.
    ASSERT_FALSE(copyToNewFile(work / "program", work / "copy", 0775, [&](std::string_view c) { seen += c; }));
    EXPECT_EQ(slurp(work / "copy"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(seen, "#!/bin/sh\necho hi\n");
    auto info = fileInfo(work / "copy");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->mode, 0775u);
    EXPECT_TRUE(info->ownedByUs);
    EXPECT_TRUE(info->othersMayWrite);  // group write
    ASSERT_FALSE(setMode(work / "copy", 0700));
    EXPECT_EQ(fileInfo(work / "copy")->mode, 0700u);
    EXPECT_FALSE(fileInfo(work / "copy")->othersMayWrite);
    // An existing destination is never overwritten by a copy.
    EXPECT_TRUE(copyToNewFile(work / "program", work / "copy", 0755).has_value());
}

TEST_F(FileOpsTest, AtomicWritesReplaceWholeFilesAndIgnorePlantedTemporaries) {
    put(work / "state.json", "old state");
    ASSERT_TRUE(link(victim, work / "state.json.tmp") || onWindows());
    ASSERT_FALSE(writeFileAtomic(work / "state.json", "new state", 0644));
    EXPECT_EQ(slurp(work / "state.json"), "new state");
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / "state.json.tmp")));
    expectVictimUntouched();

    put(work / "a", "A");
    put(work / "b", "B");
    ASSERT_FALSE(replaceFile(work / "a", work / "b"));
    EXPECT_EQ(slurp(work / "b"), "A");
    EXPECT_FALSE(fs::exists(work / "a"));

    put(work / "big", std::string(5000, 'x'));
    auto big = readFileNoFollow(work / "big", 4096);
    ASSERT_FALSE(big.ok());
    EXPECT_THAT(big.error().message(), HasSubstr("larger than 4096 bytes"));
    EXPECT_EQ(*readFileNoFollow(work / "big", 5000), std::string(5000, 'x'));
}

// Every way a private file comes into being leaves it to its owner alone, whatever the folder
// would pass on (here, and under Wine, the scratch folder lets others read).
TEST_F(FileOpsTest, PrivateFilesAreOwnerOnlyFromTheStart) {
    put(work / "source", "token = abc");
    put(work / "replaced", "old, readable by others");
    struct Case {
        const char* name;
        std::function<Status(const fs::path&)> make;
    } cases[] = {
        {"replaced", [](const fs::path& p) { return writeFileAtomic(p, "token = abc", 0600); }},
        {"new-atomic", [](const fs::path& p) { return writeFileAtomic(p, "token = abc", 0600); }},
        {"created", [](const fs::path& p) -> Status {
             auto f = createExclusive(p, 0600);
             if (!f) return f.error();
             return f->close();
         }},
        {"copied", [this](const fs::path& p) { return copyToNewFile(work / "source", p, 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.make(work / c.name));
        auto info = fileInfo(work / c.name);
        ASSERT_TRUE(info.ok());
        EXPECT_FALSE(info->othersMayRead);
        EXPECT_FALSE(info->othersMayWrite);
        EXPECT_EQ(info->mode & 077, 0u);
    }
}

TEST_F(FileOpsTest, FileInfoTellsWhoElseMayReadOrWrite) {
    if (onWindows()) GTEST_SKIP() << "POSIX permission bits (Windows: service_folder_acl_test)";
    struct Case {
        fs::perms perms;
        bool read, write;
    } cases[] = {
        {fs::perms::owner_read | fs::perms::owner_write, false, false},
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, true, false},
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, true, false},
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write, false, true},
    };
    put(work / "f", "x");
    for (const auto& c : cases) {
        fs::permissions(work / "f", c.perms);
        auto info = fileInfo(work / "f");
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->othersMayRead, c.read) << static_cast<unsigned>(c.perms);
        EXPECT_EQ(info->othersMayWrite, c.write) << static_cast<unsigned>(c.perms);
    }
}

TEST_F(FileOpsTest, PrivateFolders) {
    fs::path dir = work / "updates";
    ASSERT_FALSE(ensurePrivateDir(dir));
    auto info = fileInfo(dir);
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->isDirectory);
    EXPECT_TRUE(info->ownedByUs);
    EXPECT_FALSE(info->othersMayWrite);
    EXPECT_EQ(info->mode & 077, 0u);
    if (!onWindows()) {
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        ASSERT_FALSE(ensurePrivateDir(dir));  // ours: its mode is narrowed again
        EXPECT_EQ(fileInfo(dir)->mode, 0700u);
        fs::permissions(dir, fs::perms::all);
        auto open = ensurePrivateDir(dir);  // others may have put anything inside
        ASSERT_TRUE(open.has_value());
        EXPECT_THAT(open->message(), HasSubstr("others may write into it"));
        fs::permissions(dir, fs::perms::owner_all);
    }
    if (link(victimDir, work / "linked")) {
        auto linked = ensurePrivateDir(work / "linked");
        ASSERT_TRUE(linked.has_value());
        EXPECT_THAT(linked->message(), HasSubstr("not a private folder"));
    }

    // Made fresh: the old content goes, a link inside is removed without being followed.
    fs::path fresh = dir / "lumitrove-update-1.4.0";
    put(fresh / "lumitrove-lor" , "partial download");
    put(fresh / "sub" / "deeper", "x");
    bool linked = link(victimDir, fresh / "sub" / "to-victim") && link(victim, fresh / "victim-file");
    ASSERT_FALSE(createFreshPrivateDir(fresh));
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_TRUE(fs::is_empty(fresh));
    EXPECT_EQ(fileInfo(fresh)->mode & 077, 0u);
    if (linked) expectVictimUntouched();

    // A link at the name itself is removed, its target kept.
    if (link(victimDir, dir / "planted")) {
        ASSERT_FALSE(createFreshPrivateDir(dir / "planted"));
        EXPECT_FALSE(fs::is_symlink(dir / "planted"));
        EXPECT_TRUE(fs::is_directory(dir / "planted"));
        expectVictimUntouched();
    }
}

TEST_F(FileOpsTest, FoldersOthersCouldWriteAreRefusedNotEmptied) {
    if (onWindows()) GTEST_SKIP() << "POSIX permission bits";
    fs::path dir = work / "lumitrove-update-1.4.0";
    put(dir / "lumitrove-lor", "planted");
    fs::permissions(dir, fs::perms::all);
    auto err = createFreshPrivateDir(dir);
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->message(), HasSubstr("refusing to reuse"));
    EXPECT_EQ(slurp(dir / "lumitrove-lor"), "planted");
}

TEST_F(FileOpsTest, AppendingRefusesLinks) {
    if (onWindows()) GTEST_SKIP() << "under Wine 8 this test does not finish (not yet understood); links cannot be planted there anyway";
    auto fd = openAppend(work / "service-install.log", 0644);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    if (link(victim, work / "planted.log")) {
        EXPECT_FALSE(openAppend(work / "planted.log", 0644).ok());
        expectVictimUntouched();
    }
}

}  // namespace
}  // namespace lumitrove::platform

namespace lumitrove::platform {
namespace {

TEST(FileSecurityTest, AReplacementKeepsOnlyTheTargetsOwnPartOfItsAccessList) {
    struct Case {
        std::string name, sddl, own;
    } cases[] = {
        // A program under Program Files: every entry comes from the folder, so the new file takes
        // the folder's again, Users' read and execute included.
        {"all inherited",
         "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;AC)(A;ID;0x1200a9;;;S-1-15-2-2)", "D:"},
        {"protected list is kept whole",
         "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"},
        {"protected list keeps entries once inherited", "D:P(A;ID;FA;;;SY)(A;;0x1200a9;;;BU)",
         "D:P(A;ID;FA;;;SY)(A;;0x1200a9;;;BU)"},
        {"own entries beside inherited ones",
         "D:AI(A;;0x1200a9;;;S-1-5-21-1-2-3-1001)(A;OICIID;FA;;;SY)(D;;WD;;;BG)(A;CIID;FA;;;BA)",
         "D:(A;;0x1200a9;;;S-1-5-21-1-2-3-1001)(D;;WD;;;BG)"},
        {"conditional entry with nested parentheses",
         "D:(XA;;FX;;;S-1-1-0;(@User.Title==\"PM\" && (@User.Division==\"F\")))(A;ID;FA;;;SY)",
         "D:(XA;;FX;;;S-1-1-0;(@User.Title==\"PM\" && (@User.Division==\"F\")))"},
        {"null list", "D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL"},
        {"empty protected list denies everyone, as the target did", "D:P", "D:P"},
        {"not an access list", "O:BAG:SY", ""},
        {"unknown list flag", "D:Q(A;;FA;;;SY)", ""},
        {"unclosed entry", "D:(A;;FA;;;SY", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ownPartOfAcl(c.sddl), c.own) << c.name;
}

}  // namespace
}  // namespace lumitrove::platform
