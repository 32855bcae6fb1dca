#pragma once
// Media hashes and the process-wide media catalogue (file name to media hash), and the signed
// "cch" message that announces it.
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/cloud/client_message.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::cloud {

// The word appended to the signed text; the cloud appends the same word when it checks.
inline constexpr std::string_view kProductWord = "lumitrove";

// First 24 lower-case hex characters of the file's SHA-256, or "" when it cannot be read.
std::string calculateSHA256(const std::filesystem::path& path, const Logger& log);

// The part after the last slash once backslashes are slashes; the whole text without a slash.
std::string getFileName(std::string_view path);

// Lower-case hex HMAC-SHA256 of message keyed with key.
std::string SignCacheRequest(std::string_view message, std::string_view key);

using MediaTable = std::map<std::string, std::string>;

class MediaCache {
public:
    std::string retrieveHash(const std::string& fileName) const;
    std::string getHashFromMediaFileNameIgnoreExten(std::string_view fileName) const;
    size_t getMediaCacheSize() const;
    // Replaces the whole table (the LOR bridge's refill).
    void replace(MediaTable table);

    // The "cch" message: every distinct hash once, in the order first met, signed with key.
    ClientMessage buildCacheUpdate(std::string_view key, const Logger& log) const;

private:
    mutable std::shared_mutex mu_;
    MediaTable table_;
};

// What the LOR bridge provides to the cloud link.
class MediaSource {
public:
    virtual ~MediaSource() = default;
    // The path of the file with this media hash, or "".
    virtual std::string FindFileByHash(const std::string& hash) = 0;
    // Refills the media catalogue from the bridge's own cache.
    virtual void PopulateGlobalMediaCache() = 0;
};

}  // namespace lumitrove::cloud
