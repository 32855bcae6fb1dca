// The applier on Windows' own terms: the access lists the files it writes get, and a program
// that is running while it is replaced.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/lumitrove-patcher/patcher.hpp"
#include "internal/platform/win_text.hpp"
#include "tests/companions/test_util.hpp"
#include "tests/support/process.hpp"

namespace lumitrove::patcher {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;
using ::testing::Contains;
using ::testing::HasSubstr;


// A file's access list as the system reads it back, in SDDL.
std::string daclOf(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = path.wstring();
    if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS) {
        return "unreadable";
    }
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    std::string out = text ? platform::win::narrow(text) : "unreadable";
    LocalFree(text);
    LocalFree(sd);
    return out;
}

std::string currentUserSidText() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    LPSTR text = nullptr;
    ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
    std::string sid = text ? text : "";
    LocalFree(text);
    return sid;
}

std::wstring currentUserSid() {
    std::string sid = currentUserSidText();
    return std::wstring(sid.begin(), sid.end());  // SID text is ASCII
}

// A folder shaped like Program Files\Lumitrove\LOR: protected, Administrators and SYSTEM change it,
// Users read and run what is inside; the test's own user may change it too, so it can clean up.
void makeProgramFolder(const fs::path& dir) {
    fs::create_directories(dir.parent_path());
    std::wstring sddl = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICI;FA;;;" +
                        currentUserSid() + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    ASSERT_TRUE(CreateDirectoryW(dir.wstring().c_str(), &sa));
    LocalFree(sd);
}

// Wine keeps a file's access list only as far as its Unix mode can say it and reads back one made
// from that mode, so what the system made of a descriptor can be compared on Windows alone.
bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

class PatcherWin : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    fs::path install = tmp / "Program Files" / "Lumitrove" / "LOR";
    fs::path rollback = tmp / "ProgramData" / "Lumitrove" / "rollback";
    fs::path manifestPath = tmp / "manifest.json";
    std::vector<std::string> lines;
    std::vector<std::string> failingSteps;
    fs::path dataRoot;
    nlohmann::ordered_json files = nlohmann::ordered_json::object(), sha = nlohmann::ordered_json::object();

    void SetUp() override { makeProgramFolder(install); }
    void offer(const std::string& name, const std::string& content) {
        writeFile(tmp / "download" / name, content);
        files[name] = (tmp / "download" / name).string();
        sha[name] = testutil::sha256Hex(content);
        nlohmann::ordered_json m;
        m["files"] = files;
        m["installDir"] = install.string();
        m["version"] = "1.4.0";
        m["sha256"] = sha;
        writeFile(manifestPath, m.dump(2));
    }
    Env env() {
        Env e;
        e.rollbackRoot = rollback;
        e.dataRoot = dataRoot;
        e.print = [this](std::string_view l) { lines.emplace_back(l); };
        e.sleep = [](std::chrono::seconds) {};
        e.checkpoint = [this](std::string_view step) -> Status {
            for (const auto& f : failingSteps) {
                if (f == step) return Error("injected failure");
            }
            return ok();
        };
        return e;
    }
    UpdateState start() {
        UpdateState s;
        auto m = readManifest(manifestPath, env());
        EXPECT_TRUE(m.ok()) << m.error().message();
        s.manifest = *m;
        s.installDir = install;
        auto dir = prepareRollbackDir(s.manifest, env());
        EXPECT_TRUE(dir.ok()) << dir.error().message();
        s.rollbackDir = *dir;
        return s;
    }
};

TEST_F(PatcherWin, StagedReplacedAndRestoredFilesGetTheTargetsAccessListNeverThePrivateOne) {
    writeFile(install / "lumitrove-lor.exe", "old program");
    const std::string before = daclOf(install / "lumitrove-lor.exe");
    // Nobody but Administrators and SYSTEM may change it, which once made it count as private (0600).
    auto info = platform::fileInfo(install / "lumitrove-lor.exe");
    ASSERT_TRUE(info.ok());
    EXPECT_FALSE(info->othersMayWrite);

    offer("lumitrove-lor.exe", "new program");
    offer("helper.dll", "new helper");
    UpdateState s = start();
    ASSERT_FALSE(stageFiles(s, env()));
    // The descriptor chosen for the staged copy is the target's own part of its list: not
    // protected, so the folder hands down Users' read and execute again.
    EXPECT_EQ(s.files[0].security.ownAcl, platform::ownPartOfAcl(before));
    EXPECT_EQ(s.files[0].security.ownAcl.rfind("D:P", 0), std::string::npos) << s.files[0].security.ownAcl;
    EXPECT_EQ(s.files[1].security.ownAcl, "");  // a new file: what the folder hands down
    if (!underWine()) {
        EXPECT_THAT(before, HasSubstr("(A;ID;0x1200a9;;;BU)"));
        EXPECT_EQ(daclOf(install / "lumitrove-lor.exe.new"), before);
        EXPECT_EQ(daclOf(install / "helper.dll.new"), before);
    }
    ASSERT_FALSE(backUpOriginals(s, env()));
    if (!underWine()) {
        // The backup is private data and is kept as such, Users shut out.
        EXPECT_THAT(daclOf(s.rollbackDir / "lumitrove-lor.exe"), ::testing::Not(HasSubstr(";;;BU)")));
    }
    failingSteps = {"replace lumitrove-lor.version"};
    ASSERT_TRUE(replaceFiles(s, env()));
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "new program");
    if (!underWine()) {
        EXPECT_EQ(daclOf(install / "lumitrove-lor.exe"), before);
    }

    dropStaged(s);
    EXPECT_TRUE(rollBack(s, env()).empty());
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
    EXPECT_FALSE(fs::exists(install / "helper.dll"));
    if (!underWine()) {
        EXPECT_EQ(daclOf(install / "lumitrove-lor.exe"), before);
    }
}

TEST_F(PatcherWin, AProtectedTargetListIsCopiedWhole) {
    writeFile(install / "lumitrove-lor.exe", "old program");
    std::wstring sddl = L"D:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x1200a9;;;BU)(A;;FA;;;" +
                        currentUserSid() + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring w = (install / "lumitrove-lor.exe").wstring();
    ASSERT_EQ(SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(sd);
    const std::string before = daclOf(install / "lumitrove-lor.exe");

    offer("lumitrove-lor.exe", "new program");
    ASSERT_EQ(applyUpdate(manifestPath, env()), 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "new program");
    if (underWine()) GTEST_SKIP() << "Wine reads back a list made from the file's Unix mode";
    EXPECT_THAT(before, HasSubstr("D:P"));
    EXPECT_EQ(daclOf(install / "lumitrove-lor.exe"), before);
}

TEST_F(PatcherWin, NoBackupGoesBelowAFolderOthersMayWrite) {
    dataRoot = tmp / "ProgramData" / "Lumitrove";
    fs::create_directories(dataRoot);
    ASSERT_TRUE(testutil::openToEveryone(dataRoot));
    auto info = platform::fileInfo(dataRoot);
    ASSERT_TRUE(info.ok());
    if (!info->othersMayWrite) GTEST_SKIP() << "this Wine kept no trace of the list that lets everyone write";
    writeFile(install / "lumitrove-lor.exe", "old program");
    offer("lumitrove-lor.exe", "new program");
    EXPECT_EQ(applyUpdate(manifestPath, env()), 1);
    EXPECT_EQ(lines.back(), "Failed to create rollback directory: " + dataRoot.string() + " may be written by other users");
    EXPECT_EQ(readFile(install / "lumitrove-lor.exe"), "old program");
}

// What Windows documents and Wine does alike: a running program's file cannot be replaced or
// deleted (access denied), but it can be renamed.
bool canReplace(const fs::path& running, const fs::path& scratch) {
    writeFile(scratch, "x");
    bool replaced = MoveFileExW(scratch.wstring().c_str(), running.wstring().c_str(), MOVEFILE_REPLACE_EXISTING);
    fs::remove(scratch);
    return replaced;
}

TEST_F(PatcherWin, ARunningProgramIsMovedAsideAndARollbackPutsTheVeryFileBack) {
    fs::path exe = install / "lumitrove-lor.exe", aside = install / "lumitrove-lor.exe.old";
    fs::copy_file(LT_RUNNING_PROBE, exe);
    const std::string original = readFile(exe);
    fs::path started = tmp / "started.txt";
    lumitrove::testing::Process running(exe, {started.string()}, testutil::environmentWith({}));
    ASSERT_TRUE(lumitrove::testing::waitForText(started, "console-window", std::chrono::seconds(30)));
    ASSERT_FALSE(canReplace(exe, tmp / "scratch")) << "the running program's file was replaced outright";

    // An update that fails after the running program was replaced: the original, moved aside,
    // goes back to its name, still the running image.
    offer("lumitrove-lor.exe", "new program");
    failingSteps = {"replace lumitrove-lor.version"};
    EXPECT_EQ(applyUpdate(manifestPath, env()), 1) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Contains("lumitrove-lor.exe was in use; moved it to " + aside.string()));
    EXPECT_EQ(lines.back(), "Update failed and was rolled back");
    EXPECT_EQ(readFile(exe), original);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(canReplace(exe, tmp / "scratch")) << "the name no longer holds the running image";

    // The same update again: it lands, and the running original waits aside for its removal.
    lines.clear();
    failingSteps.clear();
    offer("lumitrove-lor.exe", "new program");
    ASSERT_EQ(applyUpdate(manifestPath, env()), 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(readFile(exe), "new program");
    EXPECT_TRUE(running.running());
    EXPECT_THAT(lines, Contains(::testing::AnyOf(aside.string() + " is still in use; it will be removed when Windows restarts",
                                                 "Removed " + aside.string())));
    EXPECT_EQ(lines.back(), "Update completed successfully");

    // Once the old program has ended, the next run clears what is left aside.
    running.signal(testutil::kKillSignal);
    running.wait();
    lines.clear();
    offer("lumitrove-lor.exe", "newer program");
    fs::remove(install / "lumitrove-lor.version");
    ASSERT_EQ(applyUpdate(manifestPath, env()), 0) << ::testing::PrintToString(lines);
    EXPECT_FALSE(fs::exists(aside));
}

}  // namespace
}  // namespace lumitrove::patcher
