#pragma once
// One-shot timers behind an interface, so code that waits (preloads, debounce, silence) can be
// driven by tests without sleeping.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove {

class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    // Stops the timer if it has not fired; an action already begun runs to its end.
    virtual void stop() = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs action once after d, on a task of its own.
    virtual std::shared_ptr<TimerHandle> after(std::chrono::nanoseconds d, std::function<void()> action) = 0;
    virtual const Clock& clock() const = 0;
};

// Real timers on an executor. A failure escaping an action is logged as "PANIC in <name>" and
// goes no further; destroying the scheduler stops every timer it started that has not fired, so
// an owner that goes away leaves no callbacks into it behind.
std::unique_ptr<Scheduler> makeAsioScheduler(boost::asio::any_io_executor ex, Logger log = Logger::discard(),
                                             std::string name = "timer");

// Timers that fire only when a test advances time.
class ManualScheduler final : public Scheduler {
public:
    std::shared_ptr<TimerHandle> after(std::chrono::nanoseconds d, std::function<void()> action) override;
    const Clock& clock() const override { return clock_; }
    ManualClock& manualClock() { return clock_; }
    // Moves the clock forward and runs every action that falls due, in time order (ties in the
    // order they were scheduled), on the calling thread. The clock reads each action's due time
    // while it runs, and actions scheduled by actions run too when they fall due in time.
    void advance(std::chrono::nanoseconds d);
    size_t pending() const;

private:
    struct Item;
    ManualClock clock_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Item>> items_;
};

}  // namespace lumitrove
