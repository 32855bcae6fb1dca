#pragma once
// Users and groups by name, and the owner of a file: what handing a file to another account
// needs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::platform {

// The id of a named user or group as the system writes it: a number on POSIX hosts, a security
// identifier ("S-1-5-21-...") on Windows. Unknown names fail with "user: unknown user NAME" or
// "group: unknown group NAME".
Result<std::string> lookupUserId(std::string_view name);
Result<std::string> lookupGroupId(std::string_view name);

struct FileOwner {
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// Numeric owners exist on POSIX hosts only; on Windows both fail with "... not supported by windows".
Result<FileOwner> fileOwner(const std::filesystem::path& path);
Status changeOwner(const std::filesystem::path& path, FileOwner owner);

}  // namespace lumitrove::platform
