/*
 * Polls the installed version with one-shot timers that each check re-arms, and calls the restart
 * callback once a new version coincides with two quiet checks in a row. start() takes the baseline
 * that the checks compare with. mu_ guards the timer, the stop flag and the quiet history, which
 * stop() and the timer's task share.
 */
#include "internal/core/connector/update_watch.hpp"

#include <utility>

namespace lumitrove {

std::optional<std::string> versionToRestartFor(const std::optional<std::string>& atStart,
                                               const std::optional<std::string>& now, std::string_view running) {
    // Started with the file at 1.2, running 1.2, file now 1.3: the result is 1.3. Had the file
    // already said 1.3 at the start, the result would be empty.
    if (!now || now->empty() || now == atStart || *now == running) return std::nullopt;
    return now;
}

UpdateWatch::UpdateWatch(Deps deps, std::string running) : deps_(std::move(deps)), running_(std::move(running)) {}

UpdateWatch::~UpdateWatch() { stop(); }

void UpdateWatch::start() {
    atStart_ = deps_.installedVersion();
    std::lock_guard lock(mu_);
    arm();
}

void UpdateWatch::stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (timer_) timer_->stop();
    timer_.reset();
}

void UpdateWatch::arm() {
    if (stopped_) return;
    timer_ = deps_.scheduler->after(kPeriod, [this] { check(); });
}

void UpdateWatch::check() {
    auto version = versionToRestartFor(atStart_, deps_.installedVersion(), running_);
    // Quiet twice in a row: the pause between two songs of a show is not taken for its end.
    const bool quiet = !deps_.songPlaying();
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        // Stores this check's result for the next one even when no version is waiting. As
        // quietBefore_ begins false, the first check never restarts.
        const bool quietBefore = std::exchange(quietBefore_, quiet);
        if (!version || !quiet || !quietBefore) {
            if (version && !announced_) {
                announced_ = true;
                deps_.log.info("A new version is installed: the connector restarts once no song is playing",
                               "running", running_, "installed", *version);
            }
            arm();
            return;
        }
        // Set before unlocking, so a later check() or arm() returns early and the restart is asked
        // for once.
        stopped_ = true;
    }
    // Outside the lock: the restart stops the connector, and with it this watch.
    deps_.log.info("Restarting to take the installed version into use", "running", running_, "installed", *version);
    deps_.restart(*version);
}

}  // namespace lumitrove
