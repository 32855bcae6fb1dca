// Windows side of the file facilities: CREATE_NEW for exclusive creation, FILE_FLAG_OPEN_REPARSE_POINT
// so a link is never followed, protected ACLs for private folders, MoveFileExW for replacement.
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <vector>

#include "internal/platform/file_ops.hpp"
#include "internal/platform/file_ops_win.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace fs = std::filesystem;

struct FileAccess {
    static File make(HANDLE h, fs::path path) {
        File f;
        f.handle_ = reinterpret_cast<std::intptr_t>(h);
        f.path_ = std::move(path);
        return f;
    }
};

namespace {

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};

// A well-known SID in a buffer of its own.
std::vector<BYTE> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<BYTE> sid(size);
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

// The running process's user.
std::vector<BYTE> currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    win::Handle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    DWORD len = GetLengthSid(user->User.Sid);
    std::vector<BYTE> sid(len);
    CopySid(len, sid.data(), user->User.Sid);
    return sid;
}

// One allow entry of an ACL for the account sid (which must outlive the entry).
EXPLICIT_ACCESSW allowEntry(std::vector<BYTE>& sid, DWORD rights, DWORD inheritance) {
    EXPLICIT_ACCESSW e{};
    e.grfAccessPermissions = rights;
    e.grfAccessMode = SET_ACCESS;
    e.grfInheritance = inheritance;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
    return e;
}

// Full control, inherited by everything below, for Administrators, SYSTEM and the running user.
struct PrivateAcl {
    std::vector<BYTE> admins = wellKnownSid(WinBuiltinAdministratorsSid);
    std::vector<BYTE> system = wellKnownSid(WinLocalSystemSid);
    std::vector<BYTE> user = currentUserSid();
    std::unique_ptr<ACL, LocalFreer> acl;

    Status build() {
        std::vector<EXPLICIT_ACCESSW> entries;
        for (auto* sid : {&admins, &system, &user}) {
            if (sid->empty()) continue;
            if (sid == &user && (EqualSid(user.data(), system.data()) || EqualSid(user.data(), admins.data()))) continue;
            entries.push_back(allowEntry(*sid, GENERIC_ALL, SUB_CONTAINERS_AND_OBJECTS_INHERIT));
        }
        PACL out = nullptr;
        DWORD rc = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &out);
        if (rc != ERROR_SUCCESS) return win::error(rc, "build ACL");
        acl.reset(out);
        return ok();
    }
};

bool isOneOf(PSID sid, const PrivateAcl& p) {
    for (const auto* s : {&p.admins, &p.system, &p.user}) {
        if (!s->empty() && EqualSid(sid, const_cast<BYTE*>(s->data()))) return true;
    }
    return false;
}

// Gives path the ACL, protected from inheritance, and makes Administrators the owner where the
// process may (a folder someone else created keeps no rights of its creator).
Status applyProtectedAcl(const fs::path& path, PACL acl, PSID admins) {
    std::wstring w = path.wstring();
    SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, info | OWNER_SECURITY_INFORMATION, admins, nullptr, acl,
                                     nullptr);
    if (rc == ERROR_INVALID_OWNER || rc == ERROR_ACCESS_DENIED || rc == ERROR_PRIVILEGE_NOT_HELD) {
        rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, info, nullptr, nullptr, acl, nullptr);
    }
    if (rc != ERROR_SUCCESS) return win::error(rc, "set ACL of", path.string());
    return ok();
}

// The attributes for a creating call that gives the new file or folder acl, protected from what
// its folder would pass on, so there is no moment without it. acl must outlive it; not copyable,
// since the attributes point into it.
struct CreationSecurity {
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    explicit CreationSecurity(PACL acl) {
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
        SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    CreationSecurity(const CreationSecurity&) = delete;
    CreationSecurity& operator=(const CreationSecurity&) = delete;
};

// Creates one folder already carrying the protected ACL; the Win32 error code, 0 on success.
DWORD createFolderWithAcl(const fs::path& dir, PACL acl) {
    CreationSecurity security(acl);
    if (!CreateDirectoryW(dir.wstring().c_str(), &security.sa)) return GetLastError();
    return 0;
}

// The private ACL in place of path's own.
Status applyPrivateAcl(const fs::path& path) {
    PrivateAcl p;
    if (auto err = p.build()) return err;
    return applyProtectedAcl(path, p.acl.get(), p.admins.data());
}

DWORD createPrivateFolder(const fs::path& dir) {
    PrivateAcl p;
    if (p.build()) return ERROR_INVALID_ACL;
    return createFolderWithAcl(dir, p.acl.get());
}

// A protected ACL of explicit entries for the data and log folders.
struct SharedAcl {
    std::vector<BYTE> admins = wellKnownSid(WinBuiltinAdministratorsSid);
    std::vector<BYTE> system = wellKnownSid(WinLocalSystemSid);
    std::vector<BYTE> users = wellKnownSid(WinBuiltinUsersSid);
    std::vector<BYTE> creatorOwner = wellKnownSid(WinCreatorOwnerSid);
    std::unique_ptr<ACL, LocalFreer> acl;

    // usersMayAdd: users may create files and folders in the folder itself, which then belong to them.
    Status build(bool usersMayAdd) {
        std::vector<EXPLICIT_ACCESSW> entries;
        auto add = [&](std::vector<BYTE>& sid, DWORD rights, DWORD inheritance) {
            entries.push_back(allowEntry(sid, rights, inheritance));
        };
        for (const auto* sid : {&admins, &system, &users, &creatorOwner}) {
            if (sid->empty()) return Error("build ACL: a well-known account is missing");
        }
        add(admins, GENERIC_ALL, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
        add(system, GENERIC_ALL, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
        add(users, GENERIC_READ | GENERIC_EXECUTE, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
        if (usersMayAdd) {
            add(users, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, NO_INHERITANCE);
            add(creatorOwner, GENERIC_ALL, SUB_CONTAINERS_AND_OBJECTS_INHERIT | INHERIT_ONLY);
        }
        PACL out = nullptr;
        DWORD rc = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &out);
        if (rc != ERROR_SUCCESS) return win::error(rc, "build ACL");
        acl.reset(out);
        return ok();
    }
};

// Creates dir's missing parents (inheriting), then dir itself already carrying the ACL, or gives an
// existing folder that ACL.
Status ensureDirWithAcl(const fs::path& dir, bool usersMayAdd) {
    if (auto err = createDirectories(dir.parent_path(), 0755)) return err;
    SharedAcl a;
    if (auto err = a.build(usersMayAdd)) return err;
    DWORD rc = createFolderWithAcl(dir, a.acl.get());
    if (rc == 0) return ok();
    if (rc != ERROR_ALREADY_EXISTS) return win::error(rc, "mkdir", dir.string());
    DWORD attrs = GetFileAttributesW(dir.wstring().c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return Error(dir.string() + " is not a folder");
    return applyProtectedAcl(dir, a.acl.get(), a.admins.data());
}

bool isPrivateMode(FileMode mode) { return (mode & 077) == 0; }

std::string notPrivateReason(const FileInfo& info) {
    if (info.isLink) return "it is a link";
    if (!info.isDirectory) return "it is not a folder";
    if (!info.ownedByUs) return "it belongs to another user";
    return {};
}

// Removes a tree without following links or junctions: a reparse point is removed, never entered.
Status removeTree(const fs::path& path) {
    std::wstring w = path.wstring();
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return ok();
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW((w + L"\\*").c_str(), &fd);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = fd.cFileName;
                if (name == L"." || name == L"..") continue;
                if (auto err = removeTree(path / name)) {
                    FindClose(find);
                    return err;
                }
            } while (FindNextFileW(find, &fd));
            FindClose(find);
        }
    }
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    BOOL done = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
    if (!done && GetLastError() != ERROR_FILE_NOT_FOUND) return win::lastError("remove", path.string());
    return ok();
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(asHandle(handle_));
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

File::~File() {
    if (handle_ != -1) CloseHandle(asHandle(handle_));
}

bool File::isOpen() const { return handle_ != -1; }

Result<size_t> File::read(char* buffer, size_t size) {
    DWORD got = 0;
    DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(asHandle(handle_), buffer, want, &got, nullptr)) return win::lastError("read", path_.string());
    return static_cast<size_t>(got);
}

Status File::writeAll(std::string_view data) {
    while (!data.empty()) {
        DWORD put = 0;
        DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        if (!WriteFile(asHandle(handle_), data.data(), want, &put, nullptr)) return win::lastError("write", path_.string());
        if (put == 0) return win::error(ERROR_WRITE_FAULT, "write", path_.string());
        data.remove_prefix(put);
    }
    return ok();
}

Status File::sync() {
    if (!FlushFileBuffers(asHandle(handle_))) return win::lastError("sync", path_.string());
    return ok();
}

Status File::close() {
    if (handle_ == -1) return ok();
    HANDLE h = asHandle(handle_);
    handle_ = -1;
    if (!CloseHandle(h)) return win::lastError("close", path_.string());
    return ok();
}

Result<File> openForReading(const fs::path& path) {
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::lastError("open", path.string());
    File f = FileAccess::make(h, path);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return win::lastError("stat", path.string());
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        return win::error(ERROR_ACCESS_DENIED, "open", path.string() + " (not a regular file)");
    }
    return f;
}

Result<File> createExclusive(const fs::path& path, FileMode mode) {
    // CREATE_NEW fails on any existing name, a link included, so nothing is followed.
    DWORD attrs = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH;
    // A private file gets its ACL in the creating call: set afterwards, others could open it in
    // between and keep the handle.
    std::optional<PrivateAcl> acl;
    std::optional<CreationSecurity> security;
    if (isPrivateMode(mode)) {
        if (auto err = acl.emplace().build()) return *err;
        security.emplace(acl->acl.get());
    }
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, security ? &security->sa : nullptr, CREATE_NEW,
                           attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::lastError("open", path.string());
    return FileAccess::make(h, path);
}

std::string privateCreationDescriptorText() {
    PrivateAcl p;
    if (p.build()) return {};
    CreationSecurity security(p.acl.get());
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(&security.sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return {};
    std::unique_ptr<wchar_t, LocalFreer> owned(text);
    return win::narrow(text);
}

Result<File> createExclusive(const fs::path& path, const FileSecurity& security) {
    // The descriptor goes in with the creation, so the file never exists with other rights; the
    // entries its folder hands down are merged in by the system unless the list is protected.
    std::unique_ptr<void, LocalFreer> sd;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (!security.ownAcl.empty() && security.ownAcl != "D:") {
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(security.ownAcl).c_str(), SDDL_REVISION_1,
                                                                  &raw, nullptr)) {
            return win::lastError("read access list for", path.string());
        }
        sd.reset(raw);
        sa.lpSecurityDescriptor = raw;
    }
    DWORD attrs = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH;
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, sd ? &sa : nullptr, CREATE_NEW, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::lastError("open", path.string());
    return FileAccess::make(h, path);
}

Result<FileSecurity> securityOf(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = path.wstring();
    DWORD rc = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                     &sd);
    if (rc != ERROR_SUCCESS) return win::error(rc, "read ACL of", path.string());
    std::unique_ptr<void, LocalFreer> sdOwned(sd);
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                              nullptr)) {
        return win::lastError("read ACL of", path.string());
    }
    std::string sddl = win::narrow(text);
    LocalFree(text);
    FileSecurity s;
    s.mode = 0755;
    s.ownAcl = ownPartOfAcl(sddl);
    // A list we cannot take apart is refused rather than replaced by the folder's.
    if (s.ownAcl.empty()) return Error("cannot copy the access list of " + path.string() + ": " + sddl);
    return s;
}

Result<int> openAppend(const fs::path& path, FileMode) {
    HANDLE h = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::lastError("open", path.string());
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return Error("open " + path.string() + ": no descriptor left");
    }
    return fd;
}

Result<FileInfo> fileInfo(const fs::path& path) {
    FileInfo info;
    WIN32_FILE_ATTRIBUTE_DATA data;
    std::wstring w = path.wstring();
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return info;
        return win::error(e, "stat", path.string());
    }
    info.exists = true;
    info.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    info.isDirectory = !info.isLink && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    info.isRegular = !info.isLink && !info.isDirectory;
    info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return win::error(rc, "read ACL of", path.string());
    std::unique_ptr<void, LocalFreer> sdOwned(sd);
    PrivateAcl p;
    info.ownedByUs = owner && isOneOf(owner, p);
    // Anyone outside Administrators, SYSTEM and us with a right to change the object or its content,
    // or to read its content (a folder's: to list it).
    const DWORD writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE |
                              WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | FILE_DELETE_CHILD;
    const DWORD readRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    if (!dacl) {
        info.othersMayWrite = info.othersMayRead = true;  // a null DACL grants everyone everything
    } else {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
            auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
            // An entry only passed on to what is created inside says nothing of this object.
            if (ace->AceFlags & INHERIT_ONLY_ACE) continue;
            if (isOneOf(reinterpret_cast<PSID>(&allowed->SidStart), p)) continue;
            if (allowed->Mask & writeRights) info.othersMayWrite = true;
            if (allowed->Mask & readRights) info.othersMayRead = true;
        }
    }
    bool readOnly = data.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    if (info.othersMayWrite) info.mode = info.isDirectory ? 0777 : (readOnly ? 0444 : 0666);
    else if (info.othersMayRead) info.mode = info.isDirectory ? 0755 : (readOnly ? 0444 : 0644);
    else info.mode = info.isDirectory ? 0700 : (readOnly ? 0400 : 0600);
    return info;
}

Status setMode(const fs::path& path, FileMode mode) {
    if (isPrivateMode(mode)) return applyPrivateAcl(path);
    return ok();
}

Status createDirectories(const fs::path& dir, FileMode mode) {
    if (dir.empty()) return ok();
    DWORD attrs = GetFileAttributesW(dir.wstring().c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return ok();
        return win::error(ERROR_DIRECTORY, "mkdir", dir.string());
    }
    if (dir.has_parent_path() && dir.parent_path() != dir && dir.parent_path() != dir.root_path()) {
        if (auto err = createDirectories(dir.parent_path(), mode)) return err;
    }
    if (isPrivateMode(mode)) {
        DWORD rc = createPrivateFolder(dir);
        if (rc != 0 && rc != ERROR_ALREADY_EXISTS) return win::error(rc, "mkdir", dir.string());
        return ok();
    }
    if (!CreateDirectoryW(dir.wstring().c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return win::lastError("mkdir", dir.string());
    }
    return ok();
}

Status ensurePrivateDir(const fs::path& dir) {
    if (auto err = createDirectories(dir.parent_path(), 0755)) return err;
    DWORD rc = createPrivateFolder(dir);
    if (rc == 0) return ok();
    if (rc != ERROR_ALREADY_EXISTS) return win::error(rc, "mkdir", dir.string());
    auto info = fileInfo(dir);
    if (!info) return info.error();
    if (auto why = notPrivateReason(*info); !why.empty()) return Error(dir.string() + " is not a private folder: " + why);
    // Ours, but its ACL may have been widened: cut it back (only then, as rewriting a private one
    // gains nothing).
    if (info->othersMayRead || info->othersMayWrite) return applyPrivateAcl(dir);
    return ok();
}

Status ensureAdminOnlyDir(const fs::path& dir) { return ensureDirWithAcl(dir, false); }
Status ensureSharedLogDir(const fs::path& dir) { return ensureDirWithAcl(dir, true); }

Status createFreshPrivateDir(const fs::path& dir) {
    auto info = fileInfo(dir);
    if (!info) return info.error();
    if (info->exists) {
        if (info->isLink || !info->isDirectory) {
            if (auto err = removeTree(dir)) return err;
        } else if (auto why = notPrivateReason(*info); !why.empty()) {
            return Error("refusing to reuse " + dir.string() + ": " + why);
        } else if (auto err = removeTree(dir)) {
            return err;
        }
    }
    if (DWORD rc = createPrivateFolder(dir)) return win::error(rc, "mkdir", dir.string());
    return ok();
}

Status syncDir(const fs::path&) { return ok(); }

namespace {

// Errors that a file open elsewhere causes: a running program, a scanner reading a new file.
bool isInUseCode(DWORD e) {
    return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
           e == ERROR_USER_MAPPED_FILE;
}

Error renameError(const fs::path& from, const fs::path& to, DWORD e) {
    return Error("rename " + from.string() + " " + to.string() + ": " + win::errorText(e),
                 isInUseCode(e) ? kInUseKind : "system_error");
}

constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

}  // namespace

Status replaceFile(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), kReplace)) return renameError(from, to, GetLastError());
    return ok();
}

Result<Replacement> replaceFileMovingAside(const fs::path& from, const fs::path& to, const fs::path& aside) {
    std::wstring f = from.wstring(), t = to.wstring(), a = aside.wstring();
    if (MoveFileExW(f.c_str(), t.c_str(), kReplace)) return Replacement{};
    DWORD e = GetLastError();
    if (!isInUseCode(e)) return renameError(from, to, e);
    if (!MoveFileExW(t.c_str(), a.c_str(), MOVEFILE_WRITE_THROUGH)) return renameError(to, aside, GetLastError());
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) return Replacement{true};
    e = GetLastError();
    MoveFileExW(a.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH);
    return renameError(from, to, e);
}

Result<Removal> removeFileOrAtRestart(const fs::path& path) {
    std::wstring w = path.wstring();
    if (DeleteFileW(w.c_str())) return Removal::Removed;
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Removal::Removed;
    if (!isInUseCode(e)) return win::error(e, "remove", path.string());
    if (!MoveFileExW(w.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        return win::lastError("mark for removal at restart", path.string());
    }
    return Removal::AtRestart;
}

Status removeFile(const fs::path& path) {
    std::wstring w = path.wstring();
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return ok();
    BOOL done = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
    if (!done) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return ok();
        return win::error(e, "remove", path.string());
    }
    return ok();
}

}  // namespace lumitrove::platform
