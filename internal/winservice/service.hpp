#pragma once
// The service's update side: configuration, the record of the last check, the update loop with
// its window and back-off, one full check, and the hand-over to the update applier.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/platform/services.hpp"
#include "internal/winservice/config.hpp"
#include "internal/winservice/update_manager.hpp"
#include "internal/winservice/update_rules.hpp"

namespace lumitrove::winservice {

// Where the service reads and writes, and how it reaches the world; tests replace any of it.
struct ServiceEnv {
    std::filesystem::path dataDir;     // <ProgramData>/Lumitrove/LOR
    std::filesystem::path installDir;  // <ProgramFiles>/Lumitrove/LOR
    std::filesystem::path updatesDir;  // private to the service: downloads and manifests
    std::string downloadURL;           // the release download URL, the same for every version
    std::string currentVersion;        // when the install folder has no version file
    const Clock* clock = nullptr;
    LogFn log;                          // service-install.log
    platform::EventLog* events = nullptr;  // set once the event source is open
    Duration httpTimeout = std::chrono::seconds(30);
    // Waits d or until ctx is cancelled; true when cancelled.
    std::function<bool(const Context& ctx, Duration d)> wait;
    std::function<Result<int>(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const std::filesystem::path& workDir)>
        startProcess;
};
// The real environment: data, install and temporary folders from the platform, the release
// endpoint's download URL, the system clock, real waits and detached process starts.
ServiceEnv defaultServiceEnv(LogFn log);
std::filesystem::path installDirFromEnv();

class Service {
public:
    explicit Service(ServiceEnv env);

    Status loadConfig();
    void loadLastUpdateCheck();
    void saveLastUpdateCheck();
    // Runs until ctx is cancelled; signals wg when it ends.
    void updateLoop();
    bool isInUpdateWindow();
    Status checkForUpdates();
    Status launchUpdater(const std::filesystem::path& manifestPath);
    // The installed connector's version: its version file, else currentVersion.
    std::string installedVersion();

    Config config;
    ContextPtr ctx = Context::background();
    WaitGroup wg;
    std::unique_ptr<UpdateManager> updateManager;
    std::atomic<bool> stopForUpdate{false};
    std::optional<WallTime> lastUpdateCheck;

    ServiceEnv env;

private:
    void event(platform::EventType type, const std::string& message);
};

}  // namespace lumitrove::winservice
