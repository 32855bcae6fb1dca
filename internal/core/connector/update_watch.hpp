#pragma once
// Takes an update applied while the connector runs into use: the service's applier replaces the
// program and its version file beside it, but the running process stays the old one until it
// starts again, which on a show PC that logs on once a season may be never. The watch notices the
// new version file and, once no song has played for a whole check period, asks for a restart.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/scheduler.hpp"

namespace lumitrove {

// The version to restart for: the one the version file names now, when it differs both from what
// it named when this process started and from the running version. Comparing with the start keeps
// a successor that is still the old program (a failed replacement) from restarting again and again.
std::optional<std::string> versionToRestartFor(const std::optional<std::string>& atStart,
                                               const std::optional<std::string>& now, std::string_view running);

class UpdateWatch {
public:
    static constexpr std::chrono::seconds kPeriod{10};

    struct Deps {
        Scheduler* scheduler = nullptr;
        std::function<std::optional<std::string>()> installedVersion;  // the version file's, if any
        std::function<bool()> songPlaying;
        std::function<void(const std::string& version)> restart;  // called at most once
        Logger log = Logger::discard();
    };

    UpdateWatch(Deps deps, std::string running);
    ~UpdateWatch();
    UpdateWatch(const UpdateWatch&) = delete;
    UpdateWatch& operator=(const UpdateWatch&) = delete;

    // Reads the version file as it is now and checks every kPeriod from then on.
    void start();
    void stop();

private:
    void check();
    void arm();

    Deps deps_;
    const std::string running_;
    std::optional<std::string> atStart_;
    std::mutex mu_;
    std::shared_ptr<TimerHandle> timer_;
    bool stopped_ = false;
    bool quietBefore_ = false;  // no song played at the previous check
    bool announced_ = false;    // the waiting for a quiet moment has been logged
};

}  // namespace lumitrove
