#include "internal/core/lor/media_cache.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "internal/platform/utf8_path.hpp"

namespace lumitrove::lor {

namespace fs = std::filesystem;

namespace {

std::string baseName(const std::string& path) {
    auto pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

bool isAudioFile(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    if (name.find_first_of("/\\", dot) != std::string_view::npos) return false;
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".mp3" || ext == ".wav" || ext == ".flac" || ext == ".ogg" || ext == ".m4a";
}

MediaCache::MediaCache(Logger log, const Clock& clock, FileHasher hasher, size_t maxEntries)
    : log_(std::move(log)), clock_(clock), hasher_(std::move(hasher)), maxEntries_(maxEntries) {}

void MediaCache::addToCache(const std::string& path, int64_t size) {
    if (getCacheSize() >= maxEntries_) evictOldestEntry();
    std::string hash = hasher_(path);
    if (hash.empty()) {
        log_.warn("Failed to calculate hash for file", "file", path);
        return;
    }
    auto entry = std::make_shared<CacheEntry>(hash, clock_.now(), size);
    {
        std::unique_lock lock(mapMu_);
        entries_[path] = std::move(entry);
    }
    log_.debug("Added file to cache", "file", path, "hash", hash);
}

size_t MediaCache::getCacheSize() const {
    std::shared_lock lock(mapMu_);
    return entries_.size();
}

void MediaCache::evictOldestEntry() {
    std::string oldestKey;
    {
        std::unique_lock lock(mapMu_);
        bool found = false;
        SteadyTime oldest{};
        for (const auto& [key, entry] : entries_) {
            auto t = entry->LastAccess();
            if (!found || t < oldest) {
                found = true;
                oldest = t;
                oldestKey = key;
            }
        }
        if (!found) return;
        entries_.erase(oldestKey);
    }
    log_.debug("Evicted oldest cache entry", "key", oldestKey);
}

CacheEntryPtr MediaCache::getCacheEntry(const std::string& path) {
    CacheEntryPtr entry;
    {
        std::shared_lock lock(mapMu_);
        auto it = entries_.find(path);
        if (it == entries_.end()) return nullptr;
        entry = it->second;
    }
    entry->touch(clock_.now());
    return entry;
}

std::string MediaCache::lookUpOrAdd(const std::string& path) {
    if (auto e = getCacheEntry(path)) return e->Hash;
    std::error_code ec;
    if (!fs::exists(platform::pathFromUtf8(path), ec)) return "";
    auto size = fs::file_size(platform::pathFromUtf8(path), ec);
    if (ec) return "";
    addToCache(path, static_cast<int64_t>(size));
    auto e = getCacheEntry(path);
    return e ? e->Hash : "";
}

std::string MediaCache::FindFileByHash(const std::string& hash) const {
    std::shared_lock lock(mapMu_);
    for (const auto& [key, entry] : entries_)
        if (entry->Hash == hash) return key;
    return "";
}

std::vector<std::pair<std::string, std::string>> MediaCache::snapshot() const {
    std::shared_lock lock(mapMu_);
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.emplace_back(key, entry->Hash);
    return out;
}

void MediaCache::buildMediaCache(const std::vector<std::pair<std::string, std::string>>& mappings) {
    std::unique_lock build(cacheMutex_);
    log_.debug("Building LOR media cache from audio mappings");
    size_t added = 0;
    for (const auto& [sequence, audioFile] : mappings) {
        std::error_code ec;
        if (audioFile.empty() || !fs::exists(platform::pathFromUtf8(audioFile), ec)) continue;
        auto size = fs::file_size(platform::pathFromUtf8(audioFile), ec);
        if (ec) {
            log_.warn("Failed to stat audio file from sequence mapping", "sequence", sequence, "audioFile", audioFile,
                      "error", ec.message());
            continue;
        }
        addToCache(audioFile, static_cast<int64_t>(size));
        log_.debug("Added audio file to cache from sequence mapping", "sequence", sequence, "audioFile",
                   baseName(audioFile), "fullPath", audioFile);
        ++added;
    }
    log_.info("LOR media cache built from sequence mappings", "audioMappings", mappings.size(), "filesAddedToCache",
              added);
}

void MediaCache::cleanupExpiredEntries() {
    std::unique_lock sweep(cacheMutex_);
    auto cutoff = clock_.now() - kExpiry;
    std::vector<std::string> removed;
    {
        std::unique_lock lock(mapMu_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second->LastAccess() < cutoff) {
                removed.push_back(it->first);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& key : removed) log_.debug("Cleaned up expired cache entry", "key", key);
}

bool MediaCache::remove(const std::string& path) {
    std::unique_lock lock(mapMu_);
    return entries_.erase(path) > 0;
}

void MediaCache::clear() {
    std::unique_lock lock(mapMu_);
    entries_.clear();
}

}  // namespace lumitrove::lor
