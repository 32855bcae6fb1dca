#include "cmd/lumitrove-patcher/patcher.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/platform/file_ops.hpp"
#include "internal/platform/utf8_path.hpp"
#include "internal/winservice/update_files.hpp"

namespace lumitrove::patcher {

namespace fs = std::filesystem;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (std::tolower(ca) != std::tolower(cb)) return false;
    }
    return true;
}

Result<std::string> asString(const nlohmann::ordered_json& v, std::string_view member) {
    if (v.is_null()) return std::string();
    if (!v.is_string()) return Error("json: cannot unmarshal " + std::string(v.type_name()) +
                                     " into member \"" + std::string(member) + "\" of type string");
    return v.get<std::string>();
}

}  // namespace

Result<UpdateManifest> parseManifest(std::string_view json) {
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
    if (!doc.is_object()) return Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into manifest object");
    UpdateManifest m;
    // Later members win, as when the same member is written twice.
    for (const auto& [key, value] : doc.items()) {
        if (iequals(key, "version")) {
            auto s = asString(value, key);
            if (!s) return s.error();
            m.Version = *s;
        } else if (iequals(key, "serviceName")) {
            auto s = asString(value, key);
            if (!s) return s.error();
            m.ServiceName = *s;
        } else if (iequals(key, "installDir")) {
            auto s = asString(value, key);
            if (!s) return s.error();
            m.InstallDir = *s;
        } else if (iequals(key, "files")) {
            if (value.is_null()) continue;
            if (!value.is_object()) return Error("json: cannot unmarshal " + std::string(value.type_name()) + " into member \"files\" of type object");
            for (const auto& [name, path] : value.items()) {
                auto s = asString(path, name);
                if (!s) return s.error();
                bool replaced = false;
                for (auto& f : m.Files) {
                    if (f.first == name) { f.second = *s; replaced = true; }
                }
                if (!replaced) m.Files.emplace_back(name, *s);
            }
        } else if (iequals(key, "sha256")) {
            if (value.is_null()) continue;
            if (!value.is_object()) return Error("json: cannot unmarshal " + std::string(value.type_name()) + " into member \"sha256\" of type object");
            m.SHA256.clear();
            for (const auto& [name, hex] : value.items()) {
                auto s = asString(hex, name);
                if (!s) return s.error();
                std::string lower = *s;
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                m.SHA256.emplace_back(name, lower);
            }
        }
    }
    return m;
}

bool isSafeFileName(std::string_view name) {
    if (name.empty() || name == "." ) return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    }
    return true;
}

Status validateManifest(const UpdateManifest& m) {
    for (const auto& [name, path] : m.Files) {
        if (!isSafeFileName(name)) return Error("unsafe file name in manifest: \"" + name + "\"");
    }
    if (!m.Version.empty() && !isSafeFileName(m.Version)) {
        return Error("unsafe version in manifest: \"" + m.Version + "\"");
    }
    for (const auto& [name, hex] : m.SHA256) {
        bool named = std::any_of(m.Files.begin(), m.Files.end(), [&n = name](const auto& f) { return f.first == n; });
        if (!named) return Error("sha256 given for \"" + name + "\", which the manifest does not replace");
        if (!winservice::isSha256Hex(hex)) return Error("sha256 of \"" + name + "\" is not 64 hexadecimal characters");
    }
    return ok();
}

std::string usageText(std::string_view program) {
    return "Usage of " + std::string(program) + ":\n  -manifest string\n    \tPath to update manifest JSON\n";
}

Args parseArgs(const std::vector<std::string>& args) {
    Args a;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view s = args[i];
        if (s.size() < 2 || s[0] != '-') break;  // the first non-option ends the options
        if (s == "--") break;
        s.remove_prefix(s[1] == '-' ? 2 : 1);
        std::string_view name = s, value;
        bool hasValue = false;
        if (auto eq = s.find('='); eq != std::string_view::npos) {
            name = s.substr(0, eq);
            value = s.substr(eq + 1);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            a.action = Args::Action::Help;
            return a;
        }
        if (name != "manifest") {
            a.action = Args::Action::BadUsage;
            a.error = "flag provided but not defined: -" + std::string(name);
            return a;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                a.action = Args::Action::BadUsage;
                a.error = "flag needs an argument: -manifest";
                return a;
            }
            value = args[++i];
        }
        a.manifestPath = std::string(value);
    }
    return a;
}

namespace {

namespace platform = lumitrove::platform;

// A file, or the folder holding it, that someone besides us could have changed.
Status checkPrivate(const fs::path& path) {
    auto info = platform::fileInfo(path);
    if (!info) return info.error();
    if (!info->exists) return Error("open " + platform::pathToUtf8(path) + ": no such file");
    if (info->isLink || !info->isRegular) return Error(platform::pathToUtf8(path) + " is not a regular file");
    if (!info->ownedByUs) return Error(platform::pathToUtf8(path) + " belongs to another user");
    if (info->othersMayWrite) return Error(platform::pathToUtf8(path) + " may be written by other users");
    auto dir = platform::fileInfo(path.parent_path().empty() ? fs::path(u8".") : path.parent_path());
    if (!dir) return dir.error();
    if (dir->othersMayWrite) return Error("the folder of " + platform::pathToUtf8(path) + " may be written by other users");
    return ok();
}

std::optional<std::string> expectedDigest(const UpdateManifest& m, const std::string& name) {
    for (const auto& [n, hex] : m.SHA256) {
        if (n == name) return hex;
    }
    return std::nullopt;
}

fs::path withSuffix(const fs::path& p, const char8_t* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// One file of the update, from staging to its possible restore.
struct Entry {
    std::string name;
    fs::path target, staged, backup;
    bool quiet = false;      // the version file: bookkeeping, not a file the manifest named
    bool existed = false;
    platform::FileMode mode = kNewFileMode;
    bool unchanged = false;  // already holds the new content: neither backed up nor replaced
    bool replaced = false;
};

// Writes the copy that replaces target through a rename: target + ".new", synced, same mode.
Status stageCopy(Entry& e, const fs::path& source, winservice::Sha256* sha) {
    if (auto err = platform::removeFile(e.staged)) return err;  // left by an interrupted run
    return platform::copyToNewFile(source, e.staged, e.mode, [&](std::string_view chunk) {
        if (sha) sha->update(chunk);
    });
}

Status stageText(Entry& e, std::string_view text) {
    if (auto err = platform::removeFile(e.staged)) return err;
    auto out = platform::createExclusive(e.staged, e.mode);
    if (!out) return out.error();
    if (auto err = out->writeAll(text)) return err;
    if (auto err = out->sync()) return err;
    return out->close();
}

// Puts source in target's place through the same staged copy and rename.
Status copyIntoPlace(const fs::path& source, const fs::path& target, platform::FileMode mode) {
    fs::path staged = withSuffix(target, u8".new");
    if (auto err = platform::removeFile(staged)) return err;
    if (auto err = platform::copyToNewFile(source, staged, mode)) {
        platform::removeFile(staged);
        return err;
    }
    return platform::replaceFile(staged, target);
}

}  // namespace

int applyUpdate(const fs::path& manifestPath, const Env& env) {
    auto print = [&](const std::string& line) { env.print(line); };
    auto step = [&](const std::string& name) -> Status { return env.checkpoint ? env.checkpoint(name) : ok(); };
    if (manifestPath.empty()) {
        print("manifest path required");
        return 1;
    }
    // The manifest says what root copies where: only one that nobody else could have written counts.
    Result<std::string> text = Error("");
    if (auto bad = checkPrivate(manifestPath)) text = *bad;
    else text = platform::readFileNoFollow(manifestPath, 1 << 20);
    if (!text) {
        print("Failed to read manifest: " + text.error().message());
        return 1;
    }
    auto parsed = parseManifest(*text);
    if (!parsed) {
        print("Failed to parse manifest: " + parsed.error().message());
        return 1;
    }
    const UpdateManifest& m = *parsed;
    // Names from the manifest are joined to real folders: refuse them before any file is touched.
    Status invalid = validateManifest(m);
    for (const auto& [name, source] : m.Files) {
        if (invalid) break;
        // Without a checksum, the new file itself must be out of other users' reach.
        if (!expectedDigest(m, name)) {
            if (auto bad = checkPrivate(platform::pathFromUtf8(source))) invalid = bad->wrap("new file for " + name + " has no sha256");
        }
    }
    if (invalid) {
        print("Invalid manifest: " + invalid->message());
        return 1;
    }

    print("Starting update to version " + m.Version);
    print("Waiting for service to stop...");
    env.sleep(std::chrono::seconds(5));

    fs::path installDir = platform::pathFromUtf8(m.InstallDir);
    auto finish = [&](int status) {
        platform::removeFile(manifestPath);
        return status;
    };
    if (!m.Version.empty() && !m.Files.empty() && winservice::readInstalledVersion(installDir) == m.Version) {
        // Applying it again would overwrite the backups of the version before it with this one.
        print("Version " + m.Version + " is already installed; nothing was changed");
        return finish(0);
    }

    // The backups are what a rollback copies back as root: only folders nobody else can write
    // into may hold them, and an earlier folder of this version keeps its files.
    fs::path rollbackDir = m.Version.empty() ? env.rollbackRoot : env.rollbackRoot / platform::pathFromUtf8(m.Version);
    Status rollbackErr = platform::ensurePrivateDir(env.rollbackRoot);
    if (!rollbackErr && rollbackDir != env.rollbackRoot) rollbackErr = platform::ensurePrivateDir(rollbackDir);
    if (rollbackErr) {
        print("Failed to create rollback directory: " + rollbackErr->message());
        return 1;
    }

    std::vector<Entry> entries;
    auto dropStaged = [&] {
        for (const auto& e : entries) {
            if (!e.replaced) platform::removeFile(e.staged);
        }
    };
    auto nothingChanged = [&] {
        dropStaged();
        print("Update failed; no installed file was changed");
        return finish(1);
    };

    // Stage every new file beside its target first, checking each checksum on the very bytes
    // written: a file swapped after the download is caught here, before anything is replaced.
    for (const auto& [name, source] : m.Files) {
        Entry e;
        e.name = name;
        e.target = installDir / platform::pathFromUtf8(name);
        e.staged = withSuffix(e.target, u8".new");
        e.backup = rollbackDir / platform::pathFromUtf8(name);
        Status err = step("stage " + name);
        auto info = platform::fileInfo(e.target);
        if (!err && !info) err = info.error();
        if (!err && info->exists && !info->isRegular) err = Error(platform::pathToUtf8(e.target) + " is not a regular file");
        if (!err) {
            e.existed = info->exists;
            if (e.existed) e.mode = info->mode;
        }
        winservice::Sha256 sha;
        entries.push_back(e);
        if (!err) err = stageCopy(entries.back(), platform::pathFromUtf8(source), &sha);
        if (err) {
            print("Failed to copy " + name + ": " + err->message());
            return nothingChanged();
        }
        std::string got = sha.hex();
        if (auto want = expectedDigest(m, name); want && *want != got) {
            print("Failed to copy " + name + ": checksum mismatch: expected " + *want + ", got " + got);
            return nothingChanged();
        }
        if (e.existed) {
            auto current = winservice::sha256OfFile(e.target);
            if (current && *current == got) {
                entries.back().unchanged = true;
                platform::removeFile(e.staged);
                print("Already up to date: " + name);
                continue;
            }
        }
    }
    bool namesVersionFile = std::any_of(m.Files.begin(), m.Files.end(),
                                        [](const auto& f) { return f.first == winservice::kInstalledVersionFile; });
    if (!m.Version.empty() && !m.Files.empty() && !namesVersionFile) {
        // The service compares against this file, so it changes in the same transaction (also when
        // an interrupted run already replaced every other file).
        Entry e;
        e.name = winservice::kInstalledVersionFile;
        e.quiet = true;
        e.target = installDir / platform::pathFromUtf8(e.name);
        e.staged = withSuffix(e.target, u8".new");
        e.backup = rollbackDir / platform::pathFromUtf8(e.name);
        e.mode = 0644;
        auto info = platform::fileInfo(e.target);
        e.existed = info && info->exists;
        entries.push_back(e);
        if (auto err = stageText(entries.back(), winservice::installedVersionText(m.Version))) {
            print("Failed to copy " + e.name + ": " + err->message());
            return nothingChanged();
        }
    }

    // Every original is backed up before the first replacement; one failed backup stops it all.
    for (auto& e : entries) {
        if (e.unchanged) continue;
        if (!e.existed) {
            if (!e.quiet) {
                auto missing = platform::openForReading(e.target);
                print("Warning: Failed to backup " + e.name + ": " +
                      (missing ? std::string("it did not exist") : missing.error().message()));
            }
            continue;
        }
        Status err = step("backup " + e.name);
        if (!err) err = copyIntoPlace(e.target, e.backup, e.mode);
        if (err) {
            print("Failed to backup " + e.name + ": " + err->message());
            return nothingChanged();
        }
    }

    bool failed = false;
    for (auto& e : entries) {
        if (e.unchanged) continue;
        Status err = step("replace " + e.name);
        if (!err) err = platform::replaceFile(e.staged, e.target);
        if (err) {
            print("Failed to rename " + e.name + ": " + err->message());
            failed = true;
            break;
        }
        e.replaced = true;
        if (!e.quiet) print("Updated " + e.name);
        step("replaced " + e.name);
    }

    std::vector<std::string> leftOver;
    if (failed) {
        print("Update failed, attempting rollback...");
        dropStaged();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (!it->replaced) continue;
            Status err = step("restore " + it->name);
            if (!err) err = it->existed ? copyIntoPlace(it->backup, it->target, it->mode) : platform::removeFile(it->target);
            if (err) {
                print("Rollback failed for " + it->name + ": " + err->message());
                leftOver.push_back(platform::pathToUtf8(it->target) + " is the new version" +
                                   (it->existed ? " (the old one is in " + platform::pathToUtf8(it->backup) + ")" : ""));
            }
        }
    }

    step("end");
    if (!failed) {
        print("Update complete. The new version will be used on next login.");
        print("Update completed successfully");
        return finish(0);
    }
    if (leftOver.empty()) {
        print("Update failed and was rolled back");
        return finish(1);
    }
    std::string line = "Update failed and the rollback is incomplete: ";
    for (size_t i = 0; i < leftOver.size(); ++i) line += (i ? "; " : "") + leftOver[i];
    print(line);
    return finish(1);
}

}  // namespace lumitrove::patcher
