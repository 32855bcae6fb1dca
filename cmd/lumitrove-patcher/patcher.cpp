#include "cmd/lumitrove-patcher/patcher.hpp"

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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
    return ok();
}

Status copyFile(const fs::path& source, const fs::path& target) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return errnoError(errno ? errno : ENOENT, "open", source.string());
    if (fs::is_directory(source)) return errnoError(EISDIR, "read", source.string());
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return Error("mkdir " + target.parent_path().string() + ": " + ec.message());
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return errnoError(errno ? errno : EACCES, "open", target.string());
    char buf[64 * 1024];
    while (in) {
        in.read(buf, sizeof buf);
        auto n = in.gcount();
        if (n > 0 && !out.write(buf, n)) return errnoError(errno ? errno : EIO, "write", target.string());
    }
    if (in.bad()) return errnoError(errno ? errno : EIO, "read", source.string());
    out.flush();
    if (!out) return errnoError(errno ? errno : EIO, "write", target.string());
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

int applyUpdate(const fs::path& manifestPath, const Env& env) {
    auto print = [&](const std::string& line) { env.print(line); };
    if (manifestPath.empty()) {
        print("manifest path required");
        return 1;
    }
    std::string text;
    {
        std::ifstream in(manifestPath, std::ios::binary);
        if (!in || fs::is_directory(manifestPath)) {
            int err = errno ? errno : ENOENT;
            if (fs::is_directory(manifestPath)) err = EISDIR;
            print("Failed to read manifest: " + errnoError(err, "open", manifestPath.string()).message());
            return 1;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    auto parsed = parseManifest(text);
    if (!parsed) {
        print("Failed to parse manifest: " + parsed.error().message());
        return 1;
    }
    const UpdateManifest& m = *parsed;
    // Names from the manifest are joined to real folders: refuse them before any file is touched.
    if (auto bad = validateManifest(m)) {
        print("Invalid manifest: " + bad->message());
        return 1;
    }

    print("Starting update to version " + m.Version);
    print("Waiting for service to stop...");
    env.sleep(std::chrono::seconds(5));

    fs::path rollbackDir = m.Version.empty() ? env.rollbackRoot : env.rollbackRoot / m.Version;
    std::error_code ec;
    fs::create_directories(rollbackDir, ec);
    if (ec) {
        print("Failed to create rollback directory: mkdir " + rollbackDir.string() + ": " + ec.message());
        return 1;
    }

    fs::path installDir = m.InstallDir;
    for (const auto& [name, newPath] : m.Files) {
        if (auto err = copyFile(installDir / name, rollbackDir / name)) {
            print("Warning: Failed to backup " + name + ": " + err->message());
        }
    }

    bool failed = false;
    for (const auto& [name, newPath] : m.Files) {
        fs::path target = installDir / name;
        fs::path staged = target;
        staged += ".new";
        if (auto err = copyFile(newPath, staged)) {
            print("Failed to copy " + name + ": " + err->message());
            failed = true;
            break;
        }
        std::error_code rec;
        fs::remove(target, rec);
        if (rec && rec != std::errc::no_such_file_or_directory) {
            print("Failed to remove old " + name + ": remove " + target.string() + ": " + rec.message());
            failed = true;
            break;
        }
        std::error_code nec;
        fs::rename(staged, target, nec);
        if (nec) {
            print("Failed to rename " + name + ": rename " + staged.string() + " " + target.string() + ": " + nec.message());
            failed = true;
            break;
        }
        print("Updated " + name);
    }

    if (failed) {
        print("Update failed, attempting rollback...");
        for (const auto& [name, newPath] : m.Files) {
            if (auto err = copyFile(rollbackDir / name, installDir / name)) {
                print("Rollback failed for " + name + ": " + err->message());
            }
        }
    } else {
        print("Update complete. The new version will be used on next login.");
    }

    fs::remove(manifestPath, ec);

    if (failed) {
        print("Update failed and was rolled back");
        return 1;
    }
    print("Update completed successfully");
    return 0;
}

}  // namespace lumitrove::patcher
