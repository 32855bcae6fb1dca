#pragma once
// The connector process: owns every long-lived subsystem, starts them in a fixed order, and
// stops them when the process is told to.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/executor.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/logging_setup.hpp"
#include "internal/core/runtime/platform_type.hpp"
#include "internal/core/runtime/scheduler.hpp"
#include "internal/core/runtime/settings.hpp"
#include "internal/platform/registry.hpp"
#include "internal/core/runtime/shared_slot.hpp"

namespace lumitrove {
namespace cloud {
class CloudLink;
}
namespace lor {
class LORIntegration;
class ArtNetListener;
class LORFileWatcher;
}
namespace fpp {
class UnixSocketListener;
}
namespace xschedule {
class OscListener;
}
namespace web {
class WebServerSlot;
}
class UpdateWatch;
namespace health {
class Health;
struct MachineStats;
}

class Connector {
public:
    struct Options {
        std::filesystem::path settingsPath = getConfigFilePath();
        std::unique_ptr<platform::Registry> registry;  // the host's registry when empty
        // The running program's folder, where an applied update leaves its version file; empty:
        // updates are not watched for.
        std::filesystem::path programDir;
    };

    Connector(LogSystem& logs, Runtime& runtime, Options options);
    ~Connector();

    Status Initialize();
    // Starts everything, then blocks until ctx is cancelled. Fails only when start-up fails.
    Status Start(ContextPtr ctx);
    Status Stop();

    Result<PlatformType> detectPlatform();
    Status validateLORInstallation();

    PlatformType platform() const { return platform_.load(); }
    Settings& settings() { return settings_; }
    Logger& log() { return log_; }
    cloud::CloudLink& cloudLink() { return *cloud_; }
    health::Health& health() { return *health_; }
    // The show's health as the page's JSON text.
    std::string healthJson() const;
    // Null until the LOR bridge has been created.
    lor::LORIntegration* lorIntegration() { return lorPtr_.load(); }
    // The version the connector stopped to restart for, once an update applied while it ran has
    // asked for it; the program then starts its successor.
    std::optional<std::string> restartFor() const;
    // The server that Stop shuts down; the page's own server stops on the context instead.
    web::WebServerSlot& webServerSlot() { return *webServerSlot_; }

private:
    // Notes an "update" event when another version ran here last, and keeps this one's number.
    void noteUpdateApplied();
    void watchForUpdates();
    // Tasks started by Start; later subsystems plug in here.
    void initWs();
    void initQuic();
    void initFileWatchers();
    void startWebConfig();
    void initUnixSocket();
    void initOsc();
    Status initLOR(ContextPtr ctx, SettingsPtr settings);

    void startTask(const char* name, void (Connector::*fn)());
    void setHealthSources();
    health::MachineStats machineHealth() const;

    LogSystem& logs_;
    Runtime& runtime_;
    Logger log_;
    Settings settings_;
    std::unique_ptr<platform::Registry> registry_;
    const std::filesystem::path programDir_;
    std::atomic<PlatformType> platform_{PlatformType::FPP};

    std::unique_ptr<Scheduler> scheduler_;
    std::unique_ptr<health::Health> health_;  // before the subsystems that report to it
    std::unique_ptr<Scheduler> watchScheduler_;  // debounce ticks on the file-work pool: they hash files
    std::shared_ptr<lor::LORFileWatcher> fileWatcher_;
    std::unique_ptr<cloud::CloudLink> cloud_;
    std::unique_ptr<lor::LORIntegration> lor_;
    std::atomic<lor::LORIntegration*> lorPtr_{nullptr};  // published once lor_ is set
    ContextPtr ctx_;
    std::shared_ptr<WaitGroup> webDone_ = std::make_shared<WaitGroup>();
    std::unique_ptr<web::WebServerSlot> webServerSlot_;
    std::shared_ptr<lor::ArtNetListener> listener_;
    class LorMediaSource;
    std::unique_ptr<LorMediaSource> lorMediaSource_;
    CancelRegistration lorStopWaiter_;
    // Counts the LOR integration's stop from the moment it is registered until it has run, so that
    // Stop() returns only after the bridge's listener and file-watch threads are gone.
    std::shared_ptr<WaitGroup> lorStopped_ = std::make_shared<WaitGroup>();
    class CatalogueLookup;
    std::unique_ptr<CatalogueLookup> catalogueLookup_;
    SharedSlot<fpp::UnixSocketListener> fppListener_;
    SharedSlot<xschedule::OscListener> oscListener_;
    std::unique_ptr<UpdateWatch> updateWatch_;
    mutable std::mutex restartMu_;
    std::optional<std::string> restartFor_;
};

}  // namespace lumitrove
