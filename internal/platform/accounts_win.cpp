#include <windows.h>
#include <sddl.h>

#include <vector>

#include "internal/platform/accounts.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace {

// The account's security identifier as text; any failure counts as an unknown name.
Result<std::string> accountSid(std::string_view name, const std::string& unknown) {
    std::wstring wname = win::widen(name);
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, wname.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    if (sidSize == 0) return Error(unknown);
    std::vector<BYTE> sid(sidSize);
    std::wstring domain(domainSize, L'\0');
    if (!LookupAccountNameW(nullptr, wname.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
        return Error(unknown);
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid.data(), &text)) return Error(unknown);
    std::string out = win::narrow(text);
    LocalFree(text);
    return out;
}

}  // namespace

Result<std::string> lookupUserId(std::string_view name) {
    return accountSid(name, "user: unknown user " + std::string(name));
}

Result<std::string> lookupGroupId(std::string_view name) {
    return accountSid(name, "group: unknown group " + std::string(name));
}

Result<FileOwner> fileOwner(const std::filesystem::path& path) {
    return Error("stat " + path.string() + ": numeric owners are not supported by windows");
}

Status changeOwner(const std::filesystem::path& path, FileOwner) {
    return Error("chown " + path.string() + ": not supported by windows");
}

}  // namespace lumitrove::platform
