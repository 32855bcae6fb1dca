#pragma once
// One-shot timers behind an interface, so the bridges' idle timers, tickers and delayed preloads
// run on the executor in production and are stepped by hand in tests.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/context.hpp"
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

// Milliseconds from start to now, fraction kept: the receipt stamp of the bridges' reports.
inline double millisecondsSince(const Clock& clock, SteadyTime start) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start);
    return static_cast<double>(ns.count()) / 1e6;
}

// Cancels owner's socket (the member `socket`) on its own executor when ctx is cancelled, so a
// pending read ends; the owner is held only weakly.
template <class Owner, class Socket>
[[nodiscard]] CancelRegistration cancelSocketWith(const ContextPtr& ctx, const std::shared_ptr<Owner>& owner,
                                                  Socket Owner::*socket) {
    return ctx->onCancel([weak = std::weak_ptr<Owner>(owner), socket] {
        auto self = weak.lock();
        if (!self) return;
        boost::asio::post(((*self).*socket).get_executor(), [self, socket] {
            boost::system::error_code ignored;
            ((*self).*socket).cancel(ignored);
        });
    });
}

}  // namespace lumitrove::fpp
