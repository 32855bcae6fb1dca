#pragma once
// The LOR media cache: full audio path -> media hash, so the timecode path names a song with one
// look-up. Filled from the audio mappings, grown on demand, swept of entries unused for an hour.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::lor {

struct CacheEntry {
    CacheEntry(std::string hash, SteadyTime lastAccess, int64_t size)
        : Hash(std::move(hash)), Size(size), lastAccess_(lastAccess) {}

    const std::string Hash;
    const int64_t Size;

    SteadyTime LastAccess() const {
        std::shared_lock lock(mutex);
        return lastAccess_;
    }
    void touch(SteadyTime t) {
        std::unique_lock lock(mutex);
        lastAccess_ = t;
    }

    mutable std::shared_mutex mutex;

private:
    SteadyTime lastAccess_;
};
using CacheEntryPtr = std::shared_ptr<CacheEntry>;

// Whether the last path element ends in .mp3, .wav, .flac, .ogg or .m4a (any letter case).
bool isAudioFile(std::string_view name);

// The media hash of a file, or "" when it cannot be read.
using FileHasher = std::function<std::string(const std::string& path)>;

class MediaCache {
public:
    static constexpr size_t kMaxCacheEntries = 1000;
    static constexpr auto kExpiry = std::chrono::hours(1);
    static constexpr auto kCleanupPeriod = std::chrono::minutes(10);

    MediaCache(Logger log, const Clock& clock, FileHasher hasher, size_t maxEntries = kMaxCacheEntries);

    // Hashes the file (outside every lock) and stores it, evicting the oldest entry when full.
    void addToCache(const std::string& path, int64_t size);
    size_t getCacheSize() const;
    void evictOldestEntry();
    // Looks a path up and refreshes its LastAccess; never adds.
    CacheEntryPtr getCacheEntry(const std::string& path);
    // The hash of a path, hashing and adding an existing file that is not cached yet; "" otherwise.
    std::string lookUpOrAdd(const std::string& path);
    // The path of the first entry with this hash, or "".
    std::string FindFileByHash(const std::string& hash) const;
    // Every (path, hash), without touching LastAccess.
    std::vector<std::pair<std::string, std::string>> snapshot() const;

    // Builds from (mapping key, audio file) pairs; holds cacheMutex throughout.
    void buildMediaCache(const std::vector<std::pair<std::string, std::string>>& mappings);
    void cleanupExpiredEntries();

    bool remove(const std::string& path);
    void clear();

private:
    Logger log_;
    const Clock& clock_;
    FileHasher hasher_;
    size_t maxEntries_;
    std::shared_mutex cacheMutex_;  // serialises a build and a sweep
    mutable std::shared_mutex mapMu_;
    std::unordered_map<std::string, CacheEntryPtr> entries_;
};

}  // namespace lumitrove::lor
