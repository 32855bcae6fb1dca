#pragma once
// Test support for native runs of the whole connector against the native stand-ins: the native
// program, or, when LUMITROVE_WINDOWS_CONNECTOR names lumitrove-lor.exe, the Windows program under
// Wine. Under Wine LOR's folders come from the Wine registry and the show files name each other by
// Windows paths.
#include <chrono>
#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/support/loopback_rig.hpp"
#include "tests/support/wine_session.hpp"

namespace lumitrove::testing {

inline constexpr const char* kLorKey = "Software\\Light-O-Rama\\Shared";

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// How the connector under test is given LOR's installation, started and stopped.
class ConnectorHost {
public:
    virtual ~ConnectorHost() = default;
    virtual std::string name() const = 0;
    // Points the connector at the simulator's installation under `lor`; returns the connector's
    // environment made from `env`.
    virtual std::map<std::string, std::string> installLor(const TempDir& tmp,
                                                          std::map<std::string, std::string> env) = 0;
    virtual std::filesystem::path settingsFile() const = 0;
    virtual std::filesystem::path logFile() const = 0;
    virtual std::unique_ptr<Process> start(const std::map<std::string, std::string>& env,
                                           const std::filesystem::path& cwd,
                                           const std::filesystem::path& console) = 0;
    // Asks for a graceful stop, as a user's Ctrl+C or the service manager would.
    virtual void stop(Process& p) = 0;
    // From now on the connector runs from a copy in `dir`, as from an installation folder; returns
    // the copy.
    virtual std::filesystem::path installProgram(const std::filesystem::path& dir) = 0;
    // Ends a connector that this test did not start itself, by its process id as it logged it.
    virtual void end(int pid) = 0;
    // The largest step between two positions sent half a second apart: half a second plus what a
    // reading may wait before the connector handles it.
    virtual double maxPositionStep() const { return 0.75; }
};

// Folder and file names of the show the connector is given, and of the user whose settings and
// logs it keeps. The defaults are the simulator's own; on a real PC accented, Greek, CJK and emoji
// names are as likely.
struct ShowNames {
    std::string view = "lor-win";  // the copy's folder in the test folder
    std::string common = "common", shows = "sequences", sequences = "sequences", audio = "audio";
    std::map<std::string, std::string> files;  // the simulator's file name -> the name here
    std::string user;  // when set, the settings and log folders lie in a user folder of this name

    std::string file(const std::string& name) const {
        auto it = files.find(name);
        return it == files.end() ? name : it->second;
    }
    bool simulatorsOwn() const { return view == "lor-win" && files.empty() && user.empty(); }
};

// LOR's three folders, as the registry names them.
struct LorFolders {
    std::filesystem::path common, audio, sequences;
};

// The simulator's show files name each other relatively; LOR on Windows writes full paths. The
// connector reads a copy of the schedule, show, sequence and audio files under `names.view` that
// uses full paths (as `text` writes a host path), while the simulator keeps playing from its own
// copy (same audio, same hashes).
inline LorFolders writeShowView(const std::filesystem::path& lor, const TempDir& tmp, const ShowNames& names,
                                const std::function<std::string(const std::filesystem::path&)>& text) {
    const std::filesystem::path view = tmp / names.view;
    const LorFolders dirs{view / names.common, view / names.audio, view / names.sequences};
    const std::filesystem::path shows = view / names.shows;
    auto schedule = nlohmann::json::parse(readFile(lor / "common/ShowScheduleSettings.json"));
    for (auto& show : schedule["Shows"])
        show["Filepath"] = text(shows / names.file(show["Filepath"].get<std::string>()));
    writeText(dirs.common / "ShowScheduleSettings.json", schedule.dump(2));
    for (const auto& entry : std::filesystem::directory_iterator(lor / "sequences")) {
        std::string content = readFile(entry.path());
        const std::string file = entry.path().filename().string();
        std::filesystem::path target;
        if (entry.path().extension() == ".lss") {
            // Each sequence file of the show, by its full path.
            static const std::regex seq(R"(([(,])([^(),]+\.loredit))");
            std::string out;
            auto it = std::sregex_iterator(content.begin(), content.end(), seq);
            size_t last = 0;
            for (; it != std::sregex_iterator(); ++it) {
                out += content.substr(last, it->position() - last) + (*it)[1].str() +
                       text(dirs.sequences / names.file((*it)[2].str()));
                last = it->position() + it->length();
            }
            content = out + content.substr(last);
            target = shows / names.file(file);
        } else {
            static const std::regex music("musicFilename=\"([^\"]+)\"");
            std::smatch m;
            if (std::regex_search(content, m, music))
                content.replace(m.position(1), m.length(1), text(dirs.audio / names.file(m[1].str())));
            target = dirs.sequences / names.file(file);
        }
        // A file left as it was would let relative names pass for full paths unnoticed.
        if (content.find(text(view)) == std::string::npos) throw std::runtime_error("no path to rewrite in " + file);
        writeText(target, content);
    }
    std::filesystem::create_directories(dirs.audio);
    for (const auto& entry : std::filesystem::directory_iterator(lor / "audio"))
        std::filesystem::copy_file(entry.path(), dirs.audio / names.file(entry.path().filename().string()));
    return dirs;
}

class NativeHost : public ConnectorHost {
public:
    NativeHost(const TempDir& tmp, ShowNames names) : tmp_(tmp), names_(std::move(names)) {}
    std::string name() const override { return "native"; }
    std::map<std::string, std::string> installLor(const TempDir& tmp, std::map<std::string, std::string> env) override {
        if (!names_.user.empty()) {
            env["USERPROFILE"] = userDir().string();
            env["LOCALAPPDATA"] = (userDir() / "AppData/Local").string();
            env["ProgramData"] = (userDir() / "ProgramData").string();
        }
        // The registry stand-in the simulator wrote, named by loopbackEnv, or one for the copy.
        if (names_.simulatorsOwn()) return env;
        const LorFolders dirs =
            writeShowView(tmp / "lor", tmp, names_, [](const std::filesystem::path& p) { return p.string(); });
        const std::filesystem::path registry = tmp / names_.view / "registry.ini";
        writeText(registry, std::string("[HKCU\\") + kLorKey + "]\nCommonDataPath = " + dirs.common.string() +
                                "\nAudioPath = " + dirs.audio.string() + "\nNonAudioPath = " + dirs.sequences.string() +
                                "\n");
        env["LUMITROVE_REGISTRY"] = registry.string();
        return env;
    }
    std::filesystem::path settingsFile() const override {
        return (names_.user.empty() ? tmp_ / "la" : userDir() / "AppData/Local") / "lumitrove/plugin.fpp-lumitrove";
    }
    std::filesystem::path logFile() const override {
        return (names_.user.empty() ? tmp_ / "pd" : userDir() / "ProgramData") / "Lumitrove/LOR/logs/connector.log";
    }
    std::unique_ptr<Process> start(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                                   const std::filesystem::path& console) override {
        return std::make_unique<Process>(program_, std::vector<std::string>{}, env, cwd, ProcessIO{console});
    }
    void stop(Process& p) override { p.signal(SIGTERM); }
    std::filesystem::path installProgram(const std::filesystem::path& dir) override {
        std::filesystem::create_directories(dir);
        program_ = dir / "lumitrove-lor";
        std::error_code ec;
        std::filesystem::create_hard_link(binDir() / "lumitrove-lor", program_, ec);
        if (ec) std::filesystem::copy_file(binDir() / "lumitrove-lor", program_);
        return program_;
    }
    void end(int pid) override {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

private:
    std::filesystem::path userDir() const { return tmp_ / "Users" / names_.user; }
    const TempDir& tmp_;
    ShowNames names_;
    std::filesystem::path program_ = binDir() / "lumitrove-lor";
};

class WineHost : public ConnectorHost {
public:
    WineHost(const TempDir& tmp, std::filesystem::path exe, ShowNames names)
        : exe_(std::move(exe)), session_(tmp.path()), names_(std::move(names)) {}
    std::string name() const override { return "wine"; }
    std::map<std::string, std::string> installLor(const TempDir& tmp, std::map<std::string, std::string> env) override {
        const LorFolders dirs = writeShowView(tmp / "lor", tmp, names_, windowsPath);
        const std::pair<const char*, std::filesystem::path> values[] = {
            {"CommonDataPath", dirs.common}, {"AudioPath", dirs.audio}, {"NonAudioPath", dirs.sequences}};
        for (const auto& [name, dir] : values) set(std::string("HKCU\\") + kLorKey, name, windowsPath(dir), tmp);
        if (!names_.user.empty()) {
            // Wine gives a program these folders from the prefix's registry, whatever the host's
            // environment says.
            const std::string home = "C:\\users\\" + names_.user;
            set("HKCU\\Volatile Environment", "USERPROFILE", home, tmp);
            set("HKCU\\Volatile Environment", "LOCALAPPDATA", home + "\\AppData\\Local", tmp);
            set("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", "ProgramData",
                home + "\\ProgramData", tmp);
        }
        // The data folders come from the prefix; the registry stand-in is a POSIX host's.
        for (const char* gone : {"ProgramData", "LOCALAPPDATA", "LUMITROVE_REGISTRY", "HOME"}) env.erase(gone);
        env["SSL_CERT_FILE"] = windowsPath(env["SSL_CERT_FILE"]);
        return session_.env(env);
    }
    std::filesystem::path settingsFile() const override {
        const auto local = names_.user.empty() ? session_.localAppData() : userDir() / "AppData/Local";
        return local / "lumitrove/plugin.fpp-lumitrove";
    }
    std::filesystem::path logFile() const override {
        const auto data = names_.user.empty() ? session_.programData() : userDir() / "ProgramData";
        return data / "Lumitrove/LOR/logs/connector.log";
    }
    std::unique_ptr<Process> start(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                                   const std::filesystem::path& console) override {
        return std::make_unique<Process>(kWine64, std::vector<std::string>{exe_.string()}, env, cwd,
                                         ProcessIO{console});
    }
    // Wine hands SIGINT to the program as CTRL_C_EVENT; SIGTERM would end it without its handler.
    void stop(Process& p) override { p.signal(SIGINT); }
    std::filesystem::path installProgram(const std::filesystem::path& dir) override {
        std::filesystem::create_directories(dir);
        const auto copy = dir / exe_.filename();
        std::filesystem::copy_file(exe_, copy);
        exe_ = copy;
        return copy;
    }
    // A process id of Windows: only Windows' own tools can end it.
    void end(int pid) override {
        session_.run({"taskkill", "/F", "/PID", std::to_string(pid)}, session_.prefix().parent_path() / "taskkill.txt");
    }
    // Every socket operation of a Wine program goes through the wineserver; on a busy machine a
    // reading was seen to wait up to ~0.5 s before the connector handled it.
    double maxPositionStep() const override { return 1.0; }

private:
    std::filesystem::path userDir() const { return session_.prefix() / "drive_c/users" / names_.user; }
    void set(const std::string& key, const std::string& name, const std::string& value, const TempDir& tmp) {
        if (session_.setString(key, name, value, tmp / "reg.txt") != 0)
            throw std::runtime_error("reg add " + key + " " + name + ": " + readFile(tmp / "reg.txt"));
    }

    std::filesystem::path exe_;
    WineSession session_;
    ShowNames names_;
};

inline std::unique_ptr<ConnectorHost> connectorHost(const TempDir& tmp, ShowNames names = {}) {
    if (const char* exe = std::getenv("LUMITROVE_WINDOWS_CONNECTOR"); exe && *exe)
        return std::make_unique<WineHost>(tmp, exe, std::move(names));
    return std::make_unique<NativeHost>(tmp, std::move(names));
}

}  // namespace lumitrove::testing
