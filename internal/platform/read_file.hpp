#pragma once
// Regular files read at offsets while others write, rename or truncate them, for following a
// growing log; and the identity that tells a replaced file from the one opened earlier.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::platform {

// Which file a path led to: equal identities name the same file, even after renames.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class ReadFile {
public:
    virtual ~ReadFile() = default;
    // Up to size bytes from offset; 0 at the end of the file.
    virtual Result<size_t> readAt(uint64_t offset, char* buf, size_t size) = 0;
    virtual Result<uint64_t> size() = 0;
    virtual FileIdentity identity() const = 0;
};

// Opens a regular file for reading without keeping others from writing, renaming or deleting
// it; anything else at the path (a folder, a device) is an error.
Result<std::unique_ptr<ReadFile>> openReadFile(const std::filesystem::path& path);

// The identity of the file at path now.
Result<FileIdentity> fileIdentity(const std::filesystem::path& path);

}  // namespace lumitrove::platform
