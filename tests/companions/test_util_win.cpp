// Running a program and collecting its output: the test support's child process, its output
// through a file so that a detached grandchild holding the handle cannot keep the reader waiting.
#include <windows.h>
#include <aclapi.h>

#include <stdlib.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <map>
#include <vector>

#include "tests/companions/test_util.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumitrove::testutil {

const char* const kProgramSuffix = ".exe";
const bool kPosixHost = false;
const int kKillSignal = SIGTERM;

namespace {

// The first call only measures and the second fills the string. len is explicit, so no terminating
// zero is counted or written.
std::string narrow(const wchar_t* s, size_t len) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

// The four-iterator form also compares lengths, so PATH equals Path but not PATHEXT. The casts
// matter because tolower is undefined for negative char values.
bool sameName(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

namespace {

std::wstring widen(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

}  // namespace

// The C runtime's copy and the process environment both change, so getenv() and the programs
// started later agree.
void setEnv(const std::string& name, const std::string& value) { _wputenv_s(widen(name).c_str(), widen(value).c_str()); }
// An empty value makes _wputenv_s remove the variable.
void unsetEnv(const std::string& name) { _wputenv_s(widen(name).c_str(), L""); }

// Windows compares variable names without case.
std::map<std::string, std::string> environmentWith(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> env;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of zero-terminated strings closed by an empty one, so each step skips
        // the text and its terminator.
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::string kv = narrow(p, wcslen(p));
            // Entries such as "=C:=C:\dir" start with '=': their name runs to the second one.
            size_t eq = kv.find('=', 1);
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& kv : extra) {
        size_t eq = kv.find('=');
        std::string name = kv.substr(0, eq);
        // The map itself is case-sensitive: without this, an entry PATH=x would sit beside an
        // inherited Path instead of replacing it.
        std::erase_if(env, [&](const auto& e) { return sameName(e.first, name); });
        env[name] = eq == std::string::npos ? std::string() : kv.substr(eq + 1);
    }
    return env;
}

RunResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
    testing::TempDir outDir;
    const auto outFile = outDir / "output.txt";
    RunResult r;
    {
        // environmentWith supplies the whole environment, inherited part included. The block ends
        // the Process object before the file is read, and outDir outlives both.
        testing::Process child(program, args, environmentWith(env), {}, testing::ProcessIO{outFile, false});
        r.status = child.wait(std::chrono::minutes(5));
    }
    r.output = testing::readFile(outFile);
    return r;
}

namespace {

// Builds a new access list holding one entry for Everyone and sets it on the path, replacing the
// explicit entries there; the unprotected flag still lets entries inherited from the parent apply.
bool grantEveryone(const std::filesystem::path& dir, DWORD rights) {
    // The entry below points into this buffer, so it must live until SetEntriesInAclW has run.
    std::vector<BYTE> everyone(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(everyone.size());
    if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone.data(), &size)) return false;
    EXPLICIT_ACCESSW e{};
    e.grfAccessPermissions = rights;
    e.grfAccessMode = SET_ACCESS;
    // On a folder, new files and subfolders below receive the entry too.
    e.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    // With TRUSTEE_IS_SID the name field carries a pointer to the SID, hence the cast.
    e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone.data());
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &e, nullptr, &acl) != ERROR_SUCCESS) return false;
    // The call takes a writable string, so it gets a copy of the path.
    std::wstring w = dir.wstring();
    DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    return rc == ERROR_SUCCESS;
}

}  // namespace

bool openToEveryone(const std::filesystem::path& dir) { return grantEveryone(dir, GENERIC_ALL); }

bool openToEveryoneForReading(const std::filesystem::path& path) { return grantEveryone(path, GENERIC_READ); }

}  // namespace lumitrove::testutil
