#pragma once
// What the service and the update applier share besides the manifest: the SHA-256 they both
// check, and the file beside the installed connector that says which version it is.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::winservice {

// A SHA-256 fed in chunks; hex() gives the 64 lower-case hexadecimal characters.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    std::string hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The digest of a whole file, read without following a link at its name.
Result<std::string> sha256OfFile(const std::filesystem::path& path);

// Whether text is a SHA-256 as 64 hexadecimal characters (either case).
bool isSha256Hex(std::string_view text);

// The version file written beside the connector at install and by the applier.
inline constexpr const char* kInstalledVersionFile = "lumitrove-lor.version";
// The version named there (first line, blanks trimmed); none when the file is missing or empty.
std::optional<std::string> readInstalledVersion(const std::filesystem::path& installDir);
// The file's content for a version.
std::string installedVersionText(std::string_view version);

}  // namespace lumitrove::winservice
