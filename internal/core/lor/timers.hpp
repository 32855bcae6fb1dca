#pragma once
// One-shot timers behind an interface, so the LOR bridge's silence and preload timers run on the
// executor in the connector and are stepped by hand in tests.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "internal/core/runtime/clock.hpp"

namespace lumitrove::lor {

class ScheduledTimer {
public:
    virtual ~ScheduledTimer() = default;
    // Prevents the run; true when the timer had not fired yet (its function will not run).
    virtual bool stop() = 0;
};

class TimerScheduler {
public:
    virtual ~TimerScheduler() = default;
    // Runs fn once, after d, on a task of the scheduler, unless the timer is stopped first.
    // Never runs fn before returning.
    virtual std::shared_ptr<ScheduledTimer> after(Duration d, std::function<void()> fn) = 0;
};

// Timers on an Asio executor (the connector's).
std::shared_ptr<TimerScheduler> makeAsioTimerScheduler(boost::asio::any_io_executor executor);

// Timers that fire only when a test advances its ManualClock through this scheduler.
class ManualTimerScheduler final : public TimerScheduler {
public:
    explicit ManualTimerScheduler(ManualClock& clock) : clock_(clock) {}
    std::shared_ptr<ScheduledTimer> after(Duration d, std::function<void()> fn) override;

    // Moves the clock by d, running every timer that falls due on this thread in deadline order
    // (timers armed by those runs included), with the clock set to each one's deadline.
    void advance(Duration d);

private:
    struct Entry;
    ManualClock& clock_;
    mutable std::mutex mu_;
    std::multimap<SteadyTime, std::shared_ptr<Entry>> queue_;
};

}  // namespace lumitrove::lor
