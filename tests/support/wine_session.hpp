#pragma once
// Test support for native tests that run a Windows program under Wine: a throw-away Wine session
// (scripts/wine-session: a prefix copied from the cached template, one persistent wineserver), the
// environment every command on it must carry, and the Windows view of host paths.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/process.hpp"
#include "tests/support/wine_path.hpp"

namespace lumitrove::testing {

// Wine's loader; Debian does not put wine64 on PATH.
inline const std::filesystem::path kWine64 = "/usr/lib/wine/wine64";

// The Windows name of a host path under Wine.
inline std::string windowsPath(const std::filesystem::path& p) {
    return zDrivePath(std::filesystem::absolute(p).lexically_normal().string());
}

class WineSession {
public:
    // Starts the session in a new folder under `parent`; throws when Wine cannot be set up.
    explicit WineSession(const std::filesystem::path& parent) : dir_(parent / "wine") {
        if (script("start") != 0) {
            const std::string why = readFile(parent / "wine-session.txt");
            script("stop");  // a server that did start must not outlive the test
            throw std::runtime_error("wine-session start failed: " + why);
        }
    }
    ~WineSession() {
        // The prefix goes with the session; a kept test folder keeps the programs' logs from it.
        if (const char* keep = std::getenv("LUMITROVE_KEEP_TEST_DIRS"); keep && *keep) {
            std::error_code ec;
            std::filesystem::copy(programData(), dir_.parent_path() / "wine-ProgramData",
                                  std::filesystem::copy_options::recursive, ec);
        }
        script("stop");
    }
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;

    std::filesystem::path prefix() const { return dir_ / "prefix"; }

    // Wine gives a program LOCALAPPDATA and ProgramData from the prefix, whatever the host's
    // environment says: the settings file and the logs live there.
    std::filesystem::path localAppData() const {
        const passwd* pw = ::getpwuid(::getuid());
        return prefix() / "drive_c/users" / (pw ? pw->pw_name : "root") / "AppData/Local";
    }
    std::filesystem::path programData() const { return prefix() / "drive_c/ProgramData"; }

    // `base` with the session's variables, which keep every command on this prefix and its server.
    std::map<std::string, std::string> env(std::map<std::string, std::string> base = {}) const {
        base["WINEPREFIX"] = prefix().string();
        base["TMPDIR"] = (dir_ / "tmp").string();
        base["HOME"] = (dir_ / "home").string();
        base["WINEDEBUG"] = "-all";
        base["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d";
        // Wine reads host file names and program arguments in the host's character set: UTF-8,
        // so non-ASCII names mean the same on both sides.
        if (!base.count("LANG")) base["LANG"] = "C.UTF-8";
        if (!base.count("PATH")) base["PATH"] = "/usr/bin:/bin";
        return base;
    }

    // Runs a Windows command line in the session and waits for it (its output goes to `out`).
    int run(std::vector<std::string> args, const std::filesystem::path& out,
            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        Process p(kWine64, std::move(args), env(), {}, {out});
        return p.wait(timeout);
    }

    // Sets a string value; key starts with its hive ("HKCU\\Software\\...").
    int setString(const std::string& key, const std::string& name, const std::string& value,
                  const std::filesystem::path& out) const {
        return run({"reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f"}, out);
    }

private:
    static std::filesystem::path scriptPath() {
        const char* src = std::getenv("LUMITROVE_SOURCE_DIR");
        return std::filesystem::path(src ? src : ".") / "scripts/wine-session";
    }
    // The script finds the cached template prefix through these.
    static std::map<std::string, std::string> scriptEnv() {
        std::map<std::string, std::string> e{{"PATH", "/usr/bin:/bin"}};
        for (const char* name : {"HOME", "XDG_CACHE_HOME", "LUMITROVE_WINE_CACHE"})
            if (const char* v = std::getenv(name)) e[name] = v;
        return e;
    }
    int script(const std::string& verb) const {
        Process p(scriptPath(), {verb, dir_.string()}, scriptEnv(), {}, {dir_.parent_path() / "wine-session.txt"});
        // The first session on a machine also prepares the cached template prefix (20 s or more).
        return p.wait(std::chrono::seconds(240));
    }

    std::filesystem::path dir_;
};

}  // namespace lumitrove::testing
