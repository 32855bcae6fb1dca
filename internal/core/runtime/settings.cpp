#include "internal/core/runtime/settings.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/core/runtime/ini.hpp"
#include "internal/platform/system.hpp"

namespace lumitrove {

namespace fs = std::filesystem;

std::string settingValue(const SettingsTable& table, std::string_view key) {
    auto it = table.find(std::string(key));
    return it == table.end() ? std::string() : it->second;
}

fs::path getConfigFilePath() {
    fs::path rel = fs::path("lumitrove") / "plugin.fpp-lumitrove";
    if (auto dir = platform::localAppDataDir()) return *dir / rel;
    return rel;
}

Settings::Settings(fs::path path, Logger log)
    : path_(std::move(path)), log_(std::move(log)), table_(std::make_shared<const SettingsTable>()) {}

namespace {

Result<std::string> readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return errnoError(errno ? errno : EIO, "open", path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return errnoError(EIO, "read", path.string());
    return ss.str();
}

// Hands the new file to the account "fpp" the way the plug-in host expects.
Status chownToFpp(const fs::path& path, const Logger& log) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* pwRes = nullptr;
    int rc = ::getpwnam_r("fpp", &pw, buf.data(), buf.size(), &pwRes);
    if (rc != 0 || !pwRes) {
        Error e = rc ? errnoError(rc, "user: lookup username fpp") : Error("user: unknown user fpp");
        log.error("Failed to lookup user 'fpp'", "error", e);
        return e;
    }
    uid_t uid = pw.pw_uid;
    group gr{};
    group* grRes = nullptr;
    rc = ::getgrnam_r("fpp", &gr, buf.data(), buf.size(), &grRes);
    if (rc != 0 || !grRes) {
        Error e = rc ? errnoError(rc, "group: lookup groupname fpp") : Error("group: unknown group fpp");
        log.error("Failed to lookup group 'fpp'", "error", e);
        return e;
    }
    gid_t gid = gr.gr_gid;
    if (::chown(path.c_str(), uid, gid) != 0) {
        Error e = errnoError(errno, "chown", path.string());
        log.error("Failed to change ownership of file", "filePath", path.string(), "error", e);
        return e;
    }
    log.debug("File ownership set to fpp:fpp", "filePath", path.string());
    return ok();
}

}  // namespace

Status Settings::checkAndCreateFile(const fs::path& path) const {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        log_.debug("File already exists", "filePath", path.string());
        return ok();
    }
    if (errno != ENOENT) {
        Error e = errnoError(errno, "stat", path.string());
        log_.error("Error checking file existence", "filePath", path.string(), "error", e);
        return e;
    }
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            Error e("mkdir " + path.parent_path().string() + ": " + ec.message());
            log_.error("Failed to create config directory", "directory", path.parent_path().string(), "error", e);
            return e;
        }
        ::chmod(path.parent_path().c_str(), 0755);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        Error e = errnoError(errno, "open", path.string());
        log_.error("Failed to create file", "filePath", path.string(), "error", e);
        return e;
    }
    ::close(fd);
    log_.info("File created successfully", "filePath", path.string());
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
    // A temporary file in the same folder, then a rename, so a crash never leaves half a file.
    fs::path tmp = path_;
    tmp += ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errnoError(errno, "open", tmp.string());
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return errnoError(err, "write", tmp.string());
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errnoError(err, "write", tmp.string());
    }
    // Keep the owner of a file that was handed to another account.
    struct stat st{};
    if (::stat(path_.c_str(), &st) == 0) {
        if (::chown(tmp.c_str(), st.st_uid, st.st_gid) != 0) { /* only root may; keep ours */
        }
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errnoError(err, "rename", path_.string());
    }
    return ok();
}

template <class Edit>
Status Settings::editFile(Edit edit) {
    std::lock_guard lock(fileMu_);
    if (path_.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
        if (ec) return Error("failed to create config directory: mkdir " + path_.parent_path().string() + ": " + ec.message());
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
