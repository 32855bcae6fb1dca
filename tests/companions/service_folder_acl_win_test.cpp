// The service's folders on Windows, read back through the system's own ACL calls: the data folder
// only administrators and SYSTEM may change, the shared log folder, and the private download folder.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/file_ops.hpp"
#include "internal/platform/file_ops_win.hpp"
#include "tests/companions/test_util.hpp"

namespace lumitrove::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kAdmins = "S-1-5-32-544";
constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kCreatorOwner = "S-1-3-0";

const DWORD kChangeRights = GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                            FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// One allow entry as the test compares it: who, whether it lets them change or add anything, and
// whether it applies to the folder itself and to what is created inside.
struct Entry {
    std::string sid;
    bool mayChange;
    bool mayAddFiles;
    bool onFolder;
    bool inherited;
    bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Entry& e) {
    return o << e.sid << (e.mayChange ? " change" : "") << (e.mayAddFiles ? " add" : "") << (e.onFolder ? " folder" : "")
             << (e.inherited ? " inherited" : "");
}

struct Acl {
    bool protectedFromParent = false;
    std::vector<Entry> entries;
    std::vector<std::string> denied;  // entries of other kinds than allow
};

Acl readAcl(const fs::path& path) {
    Acl out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = path.wstring();
    DWORD rc = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &sd);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
    if (rc != ERROR_SUCCESS) return out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    out.protectedFromParent = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            out.denied.push_back("type " + std::to_string(ace->AceType));
            continue;
        }
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        LPSTR text = nullptr;
        ConvertSidToStringSidA(reinterpret_cast<PSID>(&allowed->SidStart), &text);
        std::string sid = text ? text : "?";
        LocalFree(text);
        out.entries.push_back({sid, (allowed->Mask & kChangeRights) != 0,
                               (allowed->Mask & (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | GENERIC_ALL | GENERIC_WRITE)) != 0,
                               (ace->AceFlags & INHERIT_ONLY_ACE) == 0,
                               (ace->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0});
    }
    LocalFree(sd);
    return out;
}

// Wine keeps a file's DACL only as far as its Unix mode can say it (owner, group, others) and reads
// one back made from that mode, so there the exact entries cannot be compared; what nobody else may
// do still can.
bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Accounts that stand for every user of the machine.
bool isEveryUser(const std::string& sid) { return sid == kUsers || sid == "S-1-1-0" || sid == "S-1-5-11"; }

const std::vector<Entry> kAdminOnly = {
    {kAdmins, true, true, true, true},
    {kSystem, true, true, true, true},
    {kUsers, false, false, true, true},
};
const std::vector<Entry> kSharedLogs = {
    {kAdmins, true, true, true, true},
    {kSystem, true, true, true, true},
    {kUsers, false, false, true, true},
    {kUsers, false, true, true, false},         // may add files to the folder itself, nothing below
    {kCreatorOwner, true, true, false, true},   // each file belongs to the one who made it
};

TEST(ServiceFolderAcl, NewAndLooseFoldersGetTheirProtectedAcl) {
    struct Case {
        std::string name;
        std::function<Status(const fs::path&)> ensure;
        bool existedLoose;
        std::vector<Entry> want;
    } cases[] = {
        {"data folder, new", ensureAdminOnlyDir, false, kAdminOnly},
        {"data folder a user left open to everyone", ensureAdminOnlyDir, true, kAdminOnly},
        {"log folder, new", ensureSharedLogDir, false, kSharedLogs},
        {"log folder left open to everyone", ensureSharedLogDir, true, kSharedLogs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir tmp;
        fs::path dir = tmp / "ProgramData" / "Lumitrove" / "LOR";
        if (c.existedLoose) {
            fs::create_directories(dir);
            ASSERT_TRUE(testutil::openToEveryone(dir));
        }
        ASSERT_FALSE(c.ensure(dir));
        auto acl = readAcl(dir);
        for (const auto& e : acl.entries) {
            // Users may add files only where the wanted ACL lets them (the log folder itself).
            bool wanted = std::find(c.want.begin(), c.want.end(), e) != c.want.end();
            if (isEveryUser(e.sid) && !wanted) EXPECT_FALSE(e.mayChange || e.mayAddFiles) << e;
        }
        if (underWine()) continue;
        EXPECT_TRUE(acl.protectedFromParent);
        EXPECT_TRUE(acl.denied.empty());
        EXPECT_THAT(acl.entries, UnorderedElementsAreArray(c.want));
        // Calling it again (every service start does) changes nothing.
        ASSERT_FALSE(c.ensure(dir));
        EXPECT_THAT(readAcl(dir).entries, UnorderedElementsAreArray(c.want));
    }
}

TEST(ServiceFolderAcl, AFileInThePlaceOfTheFolderIsRefused) {
    testutil::TempDir tmp;
    testutil::writeFile(tmp / "LOR", "not a folder");
    EXPECT_TRUE(ensureAdminOnlyDir(tmp / "LOR"));
    EXPECT_TRUE(ensureSharedLogDir(tmp / "LOR"));
}

TEST(ServiceFolderAcl, TheDownloadFolderLetsNoUserIn) {
    testutil::TempDir tmp;
    fs::path updates = tmp / "LOR" / "updates";
    ASSERT_FALSE(ensureAdminOnlyDir(tmp / "LOR"));
    ASSERT_FALSE(ensurePrivateDir(updates));
    auto acl = readAcl(updates);
    if (!underWine()) EXPECT_TRUE(acl.protectedFromParent);
    for (const auto& e : acl.entries) EXPECT_FALSE(isEveryUser(e.sid)) << e;
    auto info = fileInfo(updates);
    ASSERT_TRUE(info.ok());
    EXPECT_FALSE(info->othersMayWrite);
}

// The running user's SID as text.
std::string currentUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    std::string out;
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        LPSTR text = nullptr;
        if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) out = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

// What a private file or folder is created with, exactly: a DACL protected from the folder's,
// full control for Administrators, SYSTEM and the user, nobody else. Wine keeps only what a Unix
// mode can say of it, so the descriptor is compared before it reaches the system.
TEST(PrivateFiles, AreCreatedWithAnOwnerOnlyProtectedDescriptor) {
    const std::string sddl = privateCreationDescriptorText();
    ASSERT_EQ(sddl.rfind("D:P(", 0), 0u) << sddl;
    std::vector<std::string> aces;
    for (size_t open = sddl.find('('); open != std::string::npos; open = sddl.find('(', open + 1))
        aces.push_back(sddl.substr(open + 1, sddl.find(')', open) - open - 1));
    const std::string user = currentUser();
    ASSERT_FALSE(user.empty());
    const std::vector<std::string> want = {"A;OICI;GA;;;BA", "A;OICI;GA;;;SY", "A;OICI;GA;;;" + user};
    EXPECT_THAT(aces, UnorderedElementsAreArray(want)) << sddl;
}

// The service's private files (downloads, the task file) and the settings file: nobody but the
// owner may read them from their first moment, where a file readable by everyone is told apart.
TEST(PrivateFiles, EndOwnerOnlyAndAReadableFileIsNotTakenForPrivate) {
    testutil::TempDir tmp;
    fs::path updates = tmp / "LOR" / "updates";
    ASSERT_FALSE(ensurePrivateDir(updates));
    auto created = createExclusive(updates / "lumitrove-lor.exe", 0600);
    ASSERT_TRUE(created.ok()) << created.error().message();
    ASSERT_FALSE(created->close());
    ASSERT_FALSE(writeFileAtomic(tmp / "plugin.fpp-lumitrove", "Token = secret\n", 0600));
    for (const auto& file : {updates / "lumitrove-lor.exe", tmp / "plugin.fpp-lumitrove"}) {
        SCOPED_TRACE(file.string());
        for (const auto& e : readAcl(file).entries) EXPECT_FALSE(isEveryUser(e.sid)) << e;
        auto info = fileInfo(file);
        ASSERT_TRUE(info.ok());
        EXPECT_FALSE(info->othersMayRead);
        EXPECT_FALSE(info->othersMayWrite);
        EXPECT_EQ(info->mode, 0600u);
    }

    testutil::writeFile(tmp / "readable", "Token = secret\n");
    ASSERT_TRUE(testutil::openToEveryoneForReading(tmp / "readable"));
    auto readable = fileInfo(tmp / "readable");
    ASSERT_TRUE(readable.ok());
    EXPECT_TRUE(readable->othersMayRead);
    EXPECT_FALSE(readable->othersMayWrite);
    EXPECT_NE(readable->mode & 044, 0u);
}

}  // namespace
}  // namespace lumitrove::platform
