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

// A file, or a folder holding it, that someone besides us could have changed.
Status checkPrivate(const fs::path& path, const fs::path& dataRoot) {
    auto info = platform::fileInfo(path);
    if (!info) return info.error();
    if (!info->exists) return Error("open " + platform::pathToUtf8(path) + ": no such file");
    if (info->isLink || !info->isRegular) return Error(platform::pathToUtf8(path) + " is not a regular file");
    if (!info->ownedByUs) return Error(platform::pathToUtf8(path) + " belongs to another user");
    if (info->othersMayWrite) return Error(platform::pathToUtf8(path) + " may be written by other users");
    auto dir = platform::fileInfo(path.parent_path().empty() ? fs::path(u8".") : path.parent_path());
    if (!dir) return dir.error();
    if (dir->othersMayWrite) return Error("the folder of " + platform::pathToUtf8(path) + " may be written by other users");
    // Who can change a folder further up can swap the folders below it.
    if (!dataRoot.empty() && platform::isInside(dataRoot, path.parent_path())) {
        return platform::checkTrustedFolders(dataRoot, path.parent_path());
    }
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

// Writes the copy that replaces target through a rename: target + ".new", synced, protected as
// the target is.
Status stageCopy(const FileStep& f, winservice::Sha256* sha) {
    if (auto err = platform::removeFile(f.staged)) return err;  // left by an interrupted run
    return platform::copyToNewFile(f.source, f.staged, f.security, [&](std::string_view chunk) {
        if (sha) sha->update(chunk);
    });
}

Status stageText(const FileStep& f, std::string_view text) {
    if (auto err = platform::removeFile(f.staged)) return err;
    auto out = platform::createExclusive(f.staged, f.security);
    if (!out) return out.error();
    if (auto err = out->writeAll(text)) return err;
    if (auto err = out->sync()) return err;
    return out->close();
}

// Puts source in target's place through the same staged copy and rename.
Status copyIntoPlace(const fs::path& source, const fs::path& target, const platform::FileSecurity& security) {
    fs::path staged = withSuffix(target, u8".new");
    if (auto err = platform::removeFile(staged)) return err;
    if (auto err = platform::copyToNewFile(source, staged, security)) {
        platform::removeFile(staged);
        return err;
    }
    return platform::replaceFile(staged, target);
}

Status checkpoint(const Env& env, const std::string& step) { return env.checkpoint ? env.checkpoint(step) : ok(); }

// The names a target in use may be moved to: "<target>.old", then "<target>.old2" and on, for when
// an earlier one is still held open.
std::vector<fs::path> asideNames(const fs::path& target) {
    std::vector<fs::path> names;
    for (int i = 1; i <= 9; ++i) {
        const std::string digits = i == 1 ? std::string() : std::to_string(i);
        names.push_back(withSuffix(target, (u8".old" + std::u8string(digits.begin(), digits.end())).c_str()));
    }
    return names;
}

// Puts back a target that an interrupted run moved aside but did not replace, then removes what
// earlier runs moved aside and nobody holds any more; returns the first free name.
Result<fs::path> prepareAside(const fs::path& target, const Env& env) {
    auto names = asideNames(target);
    auto info = platform::fileInfo(target);
    if (!info) return info.error();
    if (!info->exists) {
        // The newest name an earlier run used is the last one taken.
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            auto aside = platform::fileInfo(*it);
            if (!aside || !aside->exists) continue;
            if (auto err = platform::replaceFile(*it, target)) return *err;
            env.print("Put back " + platform::pathToUtf8(target) + " from " + platform::pathToUtf8(*it) + ", left by an interrupted update");
            break;
        }
    }
    std::optional<fs::path> free;
    for (const auto& name : names) {
        platform::removeFile(name);  // fails while still in use; that name stays taken then
        auto aside = platform::fileInfo(name);
        if (!free && aside && !aside->exists) free = name;
    }
    if (!free) return Error("no free name beside " + platform::pathToUtf8(target) + " to move it aside to");
    return *free;
}

FileStep planFile(const UpdateState& state, const std::string& name) {
    FileStep f;
    f.name = name;
    f.target = state.installDir / platform::pathFromUtf8(name);
    f.staged = withSuffix(f.target, u8".new");
    f.backup = state.rollbackDir / platform::pathFromUtf8(name);
    return f;
}

// Stages one named file; an error is the line to print.
Status stageOne(UpdateState& state, const std::string& name, const fs::path& source, const Env& env) {
    FileStep f = planFile(state, name);
    f.source = source;
    Status err = checkpoint(env, "stage " + name);
    if (!err) {
        auto aside = prepareAside(f.target, env);
        if (aside) f.aside = *aside;
        else err = aside.error();
    }
    auto info = platform::fileInfo(f.target);
    if (!err && !info) err = info.error();
    if (!err && info->exists && !info->isRegular) err = Error(platform::pathToUtf8(f.target) + " is not a regular file");
    if (!err && info->exists) {
        f.existed = true;
        auto security = platform::securityOf(f.target);
        if (security) f.security = *security;
        else err = security.error();
    }
    winservice::Sha256 sha;
    state.files.push_back(f);
    if (!err) err = stageCopy(f, &sha);
    if (err) return Error("Failed to copy " + name + ": " + err->message());
    std::string got = sha.hex();
    if (auto want = expectedDigest(state.manifest, name); want && *want != got) {
        return Error("Failed to copy " + name + ": checksum mismatch: expected " + *want + ", got " + got);
    }
    if (f.existed) {
        auto current = winservice::sha256OfFile(f.target);
        if (current && *current == got) {
            state.files.back().unchanged = true;
            platform::removeFile(f.staged);
            env.print("Already up to date: " + name);
        }
    }
    return ok();
}

}  // namespace

Result<UpdateManifest> readManifest(const fs::path& manifestPath, const Env& env) {
    // The manifest says what root copies where: only one that nobody else could have written counts.
    Result<std::string> text = Error("");
    if (auto bad = checkPrivate(manifestPath, env.dataRoot)) text = *bad;
    else text = platform::readFileNoFollow(manifestPath, 1 << 20);
    if (!text) return Error("Failed to read manifest: " + text.error().message());
    auto parsed = parseManifest(*text);
    if (!parsed) return Error("Failed to parse manifest: " + parsed.error().message());
    // Names from the manifest are joined to real folders: refuse them before any file is touched.
    Status invalid = validateManifest(*parsed);
    for (const auto& [name, source] : parsed->Files) {
        if (invalid) break;
        // Without a checksum, the new file itself must be out of other users' reach.
        if (!expectedDigest(*parsed, name)) {
            if (auto bad = checkPrivate(platform::pathFromUtf8(source), env.dataRoot)) invalid = bad->wrap("new file for " + name + " has no sha256");
        }
    }
    if (invalid) return Error("Invalid manifest: " + invalid->message());
    return parsed;
}

Result<fs::path> prepareRollbackDir(const UpdateManifest& m, const Env& env) {
    // The backups are what a rollback copies back as root: only folders nobody else can write
    // into may hold them, and an earlier folder of this version keeps its files.
    fs::path rollbackDir = m.Version.empty() ? env.rollbackRoot : env.rollbackRoot / platform::pathFromUtf8(m.Version);
    Status err = platform::ensurePrivateDir(env.rollbackRoot);
    if (!err && rollbackDir != env.rollbackRoot) err = platform::ensurePrivateDir(rollbackDir);
    // A folder further up that someone else owns or may write lets them swap the backups.
    if (!err && !env.dataRoot.empty() && platform::isInside(env.dataRoot, rollbackDir)) {
        err = platform::checkTrustedFolders(env.dataRoot, rollbackDir);
    }
    if (err) return Error("Failed to create rollback directory: " + err->message());
    return rollbackDir;
}

Status stageFiles(UpdateState& state, const Env& env) {
    // Every new file is staged beside its target first, its checksum taken on the very bytes
    // written: a file swapped after the download is caught here, before anything is replaced.
    for (const auto& [name, source] : state.manifest.Files) {
        if (auto err = stageOne(state, name, platform::pathFromUtf8(source), env)) return err;
    }
    const UpdateManifest& m = state.manifest;
    bool namesVersionFile = std::any_of(m.Files.begin(), m.Files.end(),
                                        [](const auto& f) { return f.first == winservice::kInstalledVersionFile; });
    if (m.Version.empty() || m.Files.empty() || namesVersionFile) return ok();
    // The service compares against this file, so it changes in the same transaction (also when
    // an interrupted run already replaced every other file).
    FileStep f = planFile(state, winservice::kInstalledVersionFile);
    f.quiet = true;
    f.security.mode = 0644;
    auto aside = prepareAside(f.target, env);
    if (!aside) return Error("Failed to copy " + f.name + ": " + aside.error().message());
    f.aside = *aside;
    auto info = platform::fileInfo(f.target);
    f.existed = info && info->exists;
    if (f.existed) {
        auto security = platform::securityOf(f.target);
        if (!security) return Error("Failed to copy " + f.name + ": " + security.error().message());
        f.security = *security;
    }
    state.files.push_back(f);
    if (auto err = stageText(f, winservice::installedVersionText(m.Version))) {
        return Error("Failed to copy " + f.name + ": " + err->message());
    }
    return ok();
}

Status backUpOriginals(const UpdateState& state, const Env& env) {
    // Every original is backed up before the first replacement; one failed backup stops it all.
    for (const auto& f : state.files) {
        if (f.unchanged) continue;
        if (!f.existed) {
            if (!f.quiet) {
                auto missing = platform::openForReading(f.target);
                env.print("Warning: Failed to backup " + f.name + ": " +
                          (missing ? std::string("it did not exist") : missing.error().message()));
            }
            continue;
        }
        Status err = checkpoint(env, "backup " + f.name);
        // A backup is private data: it takes the rollback folder's protection, keeping only the mode.
        if (!err) {
            err = retryWhileInUse([&] { return copyIntoPlace(f.target, f.backup, platform::FileSecurity{f.security.mode, {}}); },
                                  env, platform::pathToUtf8(f.backup));
        }
        if (err) return Error("Failed to backup " + f.name + ": " + err->message());
    }
    return ok();
}

Status replaceFiles(UpdateState& state, const Env& env) {
    for (auto& f : state.files) {
        if (f.unchanged) continue;
        Status err = retryWhileInUse(
            [&]() -> Status {
                if (auto stop = checkpoint(env, "replace " + f.name)) return stop;
                auto done = platform::replaceFileMovingAside(f.staged, f.target, f.aside);
                if (!done) return done.error();
                f.movedAside = done->movedAside;
                return ok();
            },
            env, platform::pathToUtf8(f.target));
        if (err) return Error("Failed to rename " + f.name + ": " + err->message());
        f.replaced = true;
        if (f.movedAside) env.print(f.name + " was in use; moved it to " + platform::pathToUtf8(f.aside));
        if (!f.quiet) env.print("Updated " + f.name);
        checkpoint(env, "replaced " + f.name);
    }
    return ok();
}

std::vector<std::string> rollBack(const UpdateState& state, const Env& env) {
    std::vector<std::string> leftOver;
    for (auto it = state.files.rbegin(); it != state.files.rend(); ++it) {
        if (!it->replaced) continue;
        Status err = checkpoint(env, "restore " + it->name);
        if (!err) {
            err = retryWhileInUse(
                [&]() -> Status {
                    // The original itself, moved aside, goes back exactly as it was; else its backup.
                    if (it->movedAside) return platform::replaceFile(it->aside, it->target);
                    if (it->existed) return copyIntoPlace(it->backup, it->target, it->security);
                    return platform::removeFile(it->target);
                },
                env, platform::pathToUtf8(it->target));
        }
        if (err) {
            env.print("Rollback failed for " + it->name + ": " + err->message());
            leftOver.push_back(platform::pathToUtf8(it->target) + " is the new version" +
                               (it->existed ? " (the old one is in " + platform::pathToUtf8(it->backup) + ")" : ""));
        }
    }
    return leftOver;
}

void removeAsides(const UpdateState& state, const Env& env) {
    for (const auto& f : state.files) {
        if (!f.movedAside) continue;
        auto removed = platform::removeFileOrAtRestart(f.aside);
        if (!removed) env.print("Warning: cannot remove " + platform::pathToUtf8(f.aside) + ": " + removed.error().message());
        else if (*removed == platform::Removal::AtRestart)
            env.print(platform::pathToUtf8(f.aside) + " is still in use; it will be removed when Windows restarts");
        else env.print("Removed " + platform::pathToUtf8(f.aside));
    }
}

std::vector<std::chrono::milliseconds> inUseRetryPauses() {
    using std::chrono::milliseconds;
    const milliseconds total(30000), cap(5000);
    std::vector<milliseconds> pauses;
    milliseconds next(250), sum(0);
    while (sum < total) {
        milliseconds p = std::min({next, cap, total - sum});
        pauses.push_back(p);
        sum += p;
        next *= 2;
    }
    return pauses;
}

Status retryWhileInUse(const std::function<Status()>& attempt, const Env& env, const std::string& what) {
    Status err = attempt();
    auto pauses = inUseRetryPauses();
    for (size_t i = 0; err && platform::isInUse(*err) && i < pauses.size(); ++i) {
        if (i == 0) env.print(what + " is in use; trying again for up to 30 seconds");
        if (env.pause) env.pause(pauses[i]);
        err = attempt();
    }
    return err;
}

void dropStaged(const UpdateState& state) {
    for (const auto& f : state.files) {
        if (!f.replaced) platform::removeFile(f.staged);
    }
}

int applyUpdate(const fs::path& manifestPath, const Env& env) {
    if (manifestPath.empty()) {
        env.print("manifest path required");
        return 1;
    }
    auto manifest = readManifest(manifestPath, env);
    if (!manifest) {
        env.print(manifest.error().message());
        return 1;
    }
    UpdateState state;
    state.manifest = std::move(*manifest);
    state.installDir = platform::pathFromUtf8(state.manifest.InstallDir);
    const UpdateManifest& m = state.manifest;

    env.print("Starting update to version " + m.Version);
    env.print("Waiting for service to stop...");
    env.sleep(std::chrono::seconds(5));

    auto finish = [&](int status) {
        platform::removeFile(manifestPath);
        return status;
    };
    if (!m.Version.empty() && !m.Files.empty() && winservice::readInstalledVersion(state.installDir) == m.Version) {
        // Applying it again would overwrite the backups of the version before it with this one.
        env.print("Version " + m.Version + " is already installed; nothing was changed");
        return finish(0);
    }
    auto rollbackDir = prepareRollbackDir(m, env);
    if (!rollbackDir) {
        env.print(rollbackDir.error().message());
        return 1;
    }
    state.rollbackDir = *rollbackDir;

    Status err = stageFiles(state, env);
    if (!err) err = backUpOriginals(state, env);
    if (err) {
        env.print(err->message());
        dropStaged(state);
        env.print("Update failed; no installed file was changed");
        return finish(1);
    }

    Status failed = replaceFiles(state, env);
    std::vector<std::string> leftOver;
    if (failed) {
        env.print(failed->message());
        env.print("Update failed, attempting rollback...");
        dropStaged(state);
        leftOver = rollBack(state, env);
    }

    checkpoint(env, "end");
    if (!failed) {
        removeAsides(state, env);
        env.print("Update complete. The new version will be used on next login.");
        env.print("Update completed successfully");
        return finish(0);
    }
    if (leftOver.empty()) {
        env.print("Update failed and was rolled back");
        return finish(1);
    }
    std::string line = "Update failed and the rollback is incomplete: ";
    for (size_t i = 0; i < leftOver.size(); ++i) line += (i ? "; " : "") + leftOver[i];
    env.print(line);
    return finish(1);
}

}  // namespace lumitrove::patcher
