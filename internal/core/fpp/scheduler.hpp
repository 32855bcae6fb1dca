#pragma once
// One-shot timers behind an interface, so the bridges' idle timers, tickers and delayed preloads
// run on the executor in production and are stepped by hand in tests.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::fpp {

class Scheduler {
public:
    using TimerId = uint64_t;
    virtual ~Scheduler() = default;
    // Runs fn once after d, on a task of its own. Never returns 0.
    virtual TimerId after(Duration d, std::function<void()> fn) = 0;
    // Discards a pending expiry; false when it already ran, was cancelled or never existed.
    virtual bool cancel(TimerId id) = 0;
};

// Timers on an Asio executor; an escaped failure in a callback is logged as "PANIC in <name>".
class AsioScheduler final : public Scheduler {
public:
    AsioScheduler(boost::asio::any_io_executor ex, Logger log, std::string name = "timer");
    ~AsioScheduler() override;
    TimerId after(Duration d, std::function<void()> fn) override;
    bool cancel(TimerId id) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Timers on a ManualClock: advance() runs every callback that falls due, in time order, on the
// calling thread (callbacks may schedule or cancel further timers).
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(ManualClock& clock) : clock_(clock) {}
    TimerId after(Duration d, std::function<void()> fn) override;
    bool cancel(TimerId id) override;
    void advance(Duration d);
    size_t pending() const;

private:
    ManualClock& clock_;
    mutable std::mutex mu_;
    TimerId next_ = 1;
    // (due time, id) → callback: ties run in the order they were scheduled.
    std::map<std::pair<SteadyTime, TimerId>, std::function<void()>> timers_;
};

}  // namespace lumitrove::fpp
