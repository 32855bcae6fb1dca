#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include "internal/platform/program_args.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace {

std::optional<std::filesystem::path> knownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw) out = std::filesystem::path(raw);
    CoTaskMemFree(raw);
    return out;
}

std::optional<std::filesystem::path> envPath(const char* name) {
    if (auto v = getEnv(name); v && !v->empty()) return std::filesystem::path(win::widen(*v));
    return std::nullopt;
}

}  // namespace

bool isConsoleAvailable() { return GetConsoleWindow() != nullptr; }

std::vector<std::string> programArgs(int argc, char** argv) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(win::narrow(wide[i]));
    LocalFree(wide);
    return out;
}

std::optional<std::string> getEnv(const char* name) {
    // The wide environment keeps non-ASCII values intact; the narrow one is in the ANSI code page.
    std::wstring wname = win::widen(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return win::narrow(value);
}

std::filesystem::path programDataDir() {
    if (auto v = envPath("ProgramData")) return *v;
    if (auto k = knownFolder(FOLDERID_ProgramData)) return *k;
    return L"C:\\ProgramData";
}

// Only the variables: a missing LOCALAPPDATA or USERPROFILE has its own meaning for the callers
// (a settings path relative to the working folder, no fallback log).
std::optional<std::filesystem::path> localAppDataDir() { return envPath("LOCALAPPDATA"); }
std::optional<std::filesystem::path> userProfileDir() { return envPath("USERPROFILE"); }

std::filesystem::path tempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    if (n > 0 && n <= MAX_PATH + 1) return std::filesystem::path(std::wstring(buf, n));
    if (auto k = knownFolder(FOLDERID_LocalAppData)) return *k / L"Temp";
    return L"C:\\Windows\\Temp";
}

int processId() { return static_cast<int>(GetCurrentProcessId()); }

std::filesystem::path executablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

const char* hostOSName() { return "Windows"; }

}  // namespace lumitrove::platform
