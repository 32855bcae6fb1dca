#include "internal/core/runtime/settings.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "internal/core/runtime/ini.hpp"
#include "internal/platform/accounts.hpp"
#include "internal/platform/file_ops.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove {

namespace fs = std::filesystem;

std::string settingValue(const SettingsTable& table, std::string_view key) {
    auto it = table.find(std::string(key));
    return it == table.end() ? std::string() : it->second;
}

fs::path getConfigFilePath() {
    fs::path rel = fs::path(u8"lumitrove") / u8"plugin.fpp-lumitrove";
    if (auto dir = platform::localAppDataDir()) return *dir / rel;
    return rel;
}

Settings::Settings(fs::path path, Logger log)
    : path_(std::move(path)), log_(std::move(log)), table_(std::make_shared<const SettingsTable>()) {}

namespace {

Result<std::string> readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return errnoError(errno ? errno : EIO, "open", platform::pathToUtf8(path));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return errnoError(EIO, "read", platform::pathToUtf8(path));
    return ss.str();
}

// A numeric account id; the error reads as a failed integer parse does.
Result<uint32_t> parseId(const std::string& text) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return Error("strconv.Atoi: parsing \"" + text + "\": invalid syntax");
    return v;
}

// Hands the new file to the account "fpp" the way the plug-in host expects. Windows has no such
// account as a rule, and no numeric owners in any case, so there the first load after creating
// the file ends with one of these errors.
Status chownToFpp(const fs::path& path, const Logger& log) {
    auto user = platform::lookupUserId("fpp");
    if (!user) {
        log.error("Failed to lookup user 'fpp'", "error", user.error());
        return user.error();
    }
    auto group = platform::lookupGroupId("fpp");
    if (!group) {
        log.error("Failed to lookup group 'fpp'", "error", group.error());
        return group.error();
    }
    auto uid = parseId(*user);
    if (!uid) {
        log.error("Invalid UID for user 'fpp'", "error", uid.error());
        return uid.error();
    }
    auto gid = parseId(*group);
    if (!gid) {
        log.error("Invalid GID for group 'fpp'", "error", gid.error());
        return gid.error();
    }
    if (auto err = platform::changeOwner(path, {*uid, *gid})) {
        log.error("Failed to change ownership of file", "filePath", platform::pathToUtf8(path), "error", *err);
        return err;
    }
    log.debug("File ownership set to fpp:fpp", "filePath", platform::pathToUtf8(path));
    return ok();
}

}  // namespace

Status Settings::checkAndCreateFile(const fs::path& path) const {
    auto info = platform::fileInfo(path);
    if (info && info->exists) {
        log_.debug("File already exists", "filePath", platform::pathToUtf8(path));
        return ok();
    }
    if (!info) {
        log_.error("Error checking file existence", "filePath", platform::pathToUtf8(path), "error", info.error());
        return info.error();
    }
    if (path.has_parent_path()) {
        if (auto err = platform::createDirectories(path.parent_path(), 0755)) {
            log_.error("Failed to create config directory", "directory", platform::pathToUtf8(path.parent_path()), "error", *err);
            return err;
        }
    }
    // The file holds the account token: owner-only from its first moment.
    auto file = platform::createExclusive(path, 0600);
    if (!file) {
        log_.error("Failed to create file", "filePath", platform::pathToUtf8(path), "error", file.error());
        return file.error();
    }
    (void)file->close();
    log_.info("File created successfully", "filePath", platform::pathToUtf8(path));
    return chownToFpp(path, log_);
}

Result<SettingsTable> Settings::loadConfig() const {
    if (auto err = checkAndCreateFile(path_)) return *err;
    auto text = readWholeFile(path_);
    if (!text) return text.error();
    auto doc = parseIni(*text);
    if (!doc) return doc.error();
    SettingsTable table;
    for (const auto& [k, v] : doc->top().entries) table[k] = v;
    return table;
}

Status Settings::writeDocument(const std::string& text) const {
    // Readers see the old file or the new one, never a part; a file that was handed to another
    // account keeps its owner where the host lets us set it.
    auto owner = platform::fileOwner(path_);
    if (auto err = platform::writeFileAtomic(path_, text, 0600)) return err;
    if (owner) (void)platform::changeOwner(path_, *owner);
    return ok();
}

template <class Edit>
Status Settings::editFile(Edit edit) {
    std::lock_guard lock(fileMu_);
    if (path_.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
        if (ec) return Error("failed to create config directory: mkdir " + platform::pathToUtf8(path_.parent_path()) + ": " + ec.message());
    }
    IniDocument doc;
    if (auto text = readWholeFile(path_)) {
        if (auto parsed = parseIni(*text)) doc = std::move(parsed.value());
    }
    edit(doc);
    return writeDocument(serializeIni(doc));
}

Status Settings::updateConfig(const std::string& key, const std::string& value) {
    if (key.empty() || key.find_first_of("=[]\n\r#;") != std::string::npos || value.find_first_of("\n\r") != std::string::npos)
        return Error("invalid settings key or value");
    return editFile([&](IniDocument& doc) { doc.top().set(key, value); });
}

Status Settings::deleteConfigKey(const std::string& key) {
    return editFile([&](IniDocument& doc) { doc.top().erase(key); });
}

void Settings::processConfigFileUpdates() {
    log_.info("Processing config file updates");
    SettingsTable fresh;
    std::vector<std::string> changed;
    {
        // The file is read under the write lock, as at start-up: two saves that re-read at once
        // then install their tables in the order they read them, so the newer file wins.
        std::unique_lock lock(mu_);
        if (auto loaded = loadConfig()) {
            fresh = std::move(loaded.value());
        } else {
            log_.warn("Failed to load initial config", "error", loaded.error());
        }
        const auto& old = *table_;
        for (const auto& [k, v] : fresh) {
            auto it = old.find(k);
            if (it == old.end() || it->second != v) changed.push_back(k);
        }
        for (const auto& [k, v] : old)
            if (!fresh.count(k)) changed.push_back(k);
        table_ = std::make_shared<const SettingsTable>(fresh);
    }
    for (const auto& key : changed) {
        if (key == "LogLevel") {
            if (logLevelChanged_) logLevelChanged_();
        } else if (key == "Token") {
            if (tokenChanged_) tokenChanged_();
        } else if (key == "Interface") {
            // The connection in place is kept; the next attempt binds to the new interface.
        } else {
            log_.warn("Unknown config value in ini, ignoring", "Key", key, "Value", settingValue(fresh, key));
        }
    }
}

void Settings::loadInitial() {
    std::unique_lock lock(mu_);
    auto loaded = loadConfig();
    if (loaded) {
        table_ = std::make_shared<const SettingsTable>(std::move(loaded.value()));
    } else {
        log_.warn("Failed to load initial config", "error", loaded.error());
        table_ = std::make_shared<const SettingsTable>();
    }
}

SettingsPtr Settings::current() const {
    std::shared_lock lock(mu_);
    return table_;
}

std::string Settings::get(std::string_view key) const {
    std::shared_lock lock(mu_);
    return settingValue(*table_, key);
}

std::pair<std::string, std::string> Settings::get2(std::string_view a, std::string_view b) const {
    std::shared_lock lock(mu_);
    return {settingValue(*table_, a), settingValue(*table_, b)};
}

void Settings::install(SettingsTable table) {
    std::unique_lock lock(mu_);
    table_ = std::make_shared<const SettingsTable>(std::move(table));
}

}  // namespace lumitrove
