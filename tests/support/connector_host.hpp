#pragma once
// Test support for native runs of the whole connector against the native stand-ins: the native
// program, or, when LUMITROVE_WINDOWS_CONNECTOR names lumitrove-lor.exe, the Windows program under
// Wine. Under Wine LOR's folders come from the Wine registry and the show files name each other by
// Windows paths.
#include <nlohmann/json.hpp>
#include <regex>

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
    // The largest step between two positions sent half a second apart: half a second plus what a
    // reading may wait before the connector handles it.
    virtual double maxPositionStep() const { return 0.75; }
};

class NativeHost : public ConnectorHost {
public:
    explicit NativeHost(const TempDir& tmp) : tmp_(tmp) {}
    std::string name() const override { return "native"; }
    std::map<std::string, std::string> installLor(const TempDir&, std::map<std::string, std::string> env) override {
        return env;  // the registry stand-in the simulator wrote, named by loopbackEnv
    }
    std::filesystem::path settingsFile() const override { return tmp_ / "la/lumitrove/plugin.fpp-lumitrove"; }
    std::filesystem::path logFile() const override { return tmp_ / "pd/Lumitrove/LOR/logs/connector.log"; }
    std::unique_ptr<Process> start(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                                   const std::filesystem::path& console) override {
        return std::make_unique<Process>(binDir() / "lumitrove-lor", std::vector<std::string>{}, env, cwd,
                                         ProcessIO{console});
    }
    void stop(Process& p) override { p.signal(SIGTERM); }

private:
    const TempDir& tmp_;
};

// The simulator's show files name each other relatively; LOR on Windows writes full paths. The
// connector under Wine reads a copy of the schedule, show and sequence files that uses full
// Windows paths, while the simulator keeps playing from its own copy (same audio, same hashes).
inline void writeWindowsView(const std::filesystem::path& lor, const std::filesystem::path& view) {
    const std::filesystem::path seqs = view / "sequences";
    auto schedule = nlohmann::json::parse(readFile(lor / "common/ShowScheduleSettings.json"));
    for (auto& show : schedule["Shows"])
        show["Filepath"] = windowsPath(seqs / show["Filepath"].get<std::string>());
    writeText(view / "common/ShowScheduleSettings.json", schedule.dump(2));
    for (const auto& entry : std::filesystem::directory_iterator(lor / "sequences")) {
        std::string text = readFile(entry.path());
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() == ".lss") {
            // Each sequence file of the show, by its full path.
            static const std::regex seq(R"(([(,])([^(),]+\.loredit))");
            std::string out;
            auto it = std::sregex_iterator(text.begin(), text.end(), seq);
            size_t last = 0;
            for (; it != std::sregex_iterator(); ++it) {
                out += text.substr(last, it->position() - last) + (*it)[1].str() + windowsPath(seqs / (*it)[2].str());
                last = it->position() + it->length();
            }
            text = out + text.substr(last);
        } else {
            static const std::regex music("musicFilename=\"([^\"]+)\"");
            std::smatch m;
            if (std::regex_search(text, m, music))
                text.replace(m.position(1), m.length(1), windowsPath(lor / "audio" / m[1].str()));
        }
        // A file left as it was would let relative names pass for full paths unnoticed.
        if (text.find("Z:\\") == std::string::npos) throw std::runtime_error("no path to rewrite in " + file);
        writeText(seqs / file, text);
    }
}

class WineHost : public ConnectorHost {
public:
    WineHost(const TempDir& tmp, std::filesystem::path exe) : exe_(std::move(exe)), session_(tmp.path()) {}
    std::string name() const override { return "wine"; }
    std::map<std::string, std::string> installLor(const TempDir& tmp, std::map<std::string, std::string> env) override {
        writeWindowsView(tmp / "lor", tmp / "lor-win");
        const std::pair<const char*, std::filesystem::path> values[] = {{"CommonDataPath", tmp / "lor-win/common"},
                                                           {"AudioPath", tmp / "lor/audio"},
                                                           {"NonAudioPath", tmp / "lor-win/sequences"}};
        for (const auto& [name, dir] : values)
            if (session_.setUserString(kLorKey, name, windowsPath(dir), tmp / "reg.txt") != 0)
                throw std::runtime_error("reg add " + std::string(name) + ": " + readFile(tmp / "reg.txt"));
        // The data folders come from the prefix; the registry stand-in is a POSIX host's.
        for (const char* gone : {"ProgramData", "LOCALAPPDATA", "LUMITROVE_REGISTRY", "HOME"}) env.erase(gone);
        env["SSL_CERT_FILE"] = windowsPath(env["SSL_CERT_FILE"]);
        return session_.env(env);
    }
    std::filesystem::path settingsFile() const override {
        return session_.localAppData() / "lumitrove/plugin.fpp-lumitrove";
    }
    std::filesystem::path logFile() const override {
        return session_.programData() / "Lumitrove/LOR/logs/connector.log";
    }
    std::unique_ptr<Process> start(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                                   const std::filesystem::path& console) override {
        return std::make_unique<Process>(kWine64, std::vector<std::string>{exe_.string()}, env, cwd,
                                         ProcessIO{console});
    }
    // Wine hands SIGINT to the program as CTRL_C_EVENT; SIGTERM would end it without its handler.
    void stop(Process& p) override { p.signal(SIGINT); }
    // Every socket operation of a Wine program goes through the wineserver; on a busy machine a
    // reading was seen to wait up to ~0.5 s before the connector handled it.
    double maxPositionStep() const override { return 1.0; }

private:
    std::filesystem::path exe_;
    WineSession session_;
};

inline std::unique_ptr<ConnectorHost> connectorHost(const TempDir& tmp) {
    if (const char* exe = std::getenv("LUMITROVE_WINDOWS_CONNECTOR"); exe && *exe)
        return std::make_unique<WineHost>(tmp, exe);
    return std::make_unique<NativeHost>(tmp);
}

}  // namespace lumitrove::testing
