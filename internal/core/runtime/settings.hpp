#pragma once
// The connector's settings file: one INI file per user, keys in the unnamed top section, and the
// in-memory table every other part reads. The table is replaced whole, never changed in place.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove {

using SettingsTable = std::map<std::string, std::string>;
using SettingsPtr = std::shared_ptr<const SettingsTable>;

// A missing key reads as empty text.
std::string settingValue(const SettingsTable& table, std::string_view key);

// "<LOCALAPPDATA>/lumitrove/plugin.fpp-lumitrove", or "lumitrove/plugin.fpp-lumitrove" when unset.
std::filesystem::path getConfigFilePath();

class Settings {
public:
    Settings(std::filesystem::path path, Logger log);

    const std::filesystem::path& path() const { return path_; }

    // Makes sure the file exists (created empty, owner-only, then handed to user/group "fpp").
    Status checkAndCreateFile(const std::filesystem::path& path) const;
    // Reads the file into a new table (creating it when missing).
    Result<SettingsTable> loadConfig() const;
    // Change one key in the file only; the table follows at processConfigFileUpdates.
    Status updateConfig(const std::string& key, const std::string& value);
    Status deleteConfigKey(const std::string& key);
    // Re-reads the file, installs the new table and applies what changed.
    void processConfigFileUpdates();

    // The start-up load: the write lock held across the read; an empty table on failure.
    void loadInitial();

    SettingsPtr current() const;
    std::string get(std::string_view key) const;
    // Two keys read under one hold of the lock.
    std::pair<std::string, std::string> get2(std::string_view a, std::string_view b) const;
    // For readers that must hold the read lock while they act on a value.
    std::shared_mutex& mutex() const { return mu_; }
    // Read without locking; only for callers that already hold mutex().
    SettingsPtr currentUnlocked() const { return table_; }

    // Reactions to changed keys, wired by start-up.
    void onLogLevelChanged(std::function<void()> fn) { logLevelChanged_ = std::move(fn); }
    void onTokenChanged(std::function<void()> fn) { tokenChanged_ = std::move(fn); }

    // Installs a table directly (tests and tools).
    void install(SettingsTable table);

private:
    Status writeDocument(const std::string& text) const;
    template <class Edit>
    Status editFile(Edit edit);

    std::filesystem::path path_;
    Logger log_;
    mutable std::shared_mutex mu_;
    SettingsPtr table_;
    std::mutex fileMu_;  // serialises read-modify-write of the file so no save is lost
    std::function<void()> logLevelChanged_;
    std::function<void()> tokenChanged_;
};

}  // namespace lumitrove
