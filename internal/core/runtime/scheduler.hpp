#pragma once
// One-shot timers behind an interface, so code that waits (preloads, debounce, silence) can be
// driven by tests without sleeping.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/core/runtime/clock.hpp"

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

// Real timers on an executor.
std::unique_ptr<Scheduler> makeAsioScheduler(boost::asio::any_io_executor ex);

// Timers that fire only when a test advances time.
class ManualScheduler final : public Scheduler {
public:
    std::shared_ptr<TimerHandle> after(std::chrono::nanoseconds d, std::function<void()> action) override;
    const Clock& clock() const override { return clock_; }
    ManualClock& manualClock() { return clock_; }
    // Moves the clock forward and runs every action that falls due, in time order.
    void advance(std::chrono::nanoseconds d);
    size_t pending() const;

private:
    struct Item;
    ManualClock clock_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Item>> items_;
};

}  // namespace lumitrove
