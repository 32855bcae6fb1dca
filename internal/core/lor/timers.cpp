#include "internal/core/lor/timers.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace lumitrove::lor {

namespace asio = boost::asio;

namespace {

// pending -> fired or pending -> stopped, exactly once.
class OnceState {
public:
    bool claimFire() { return claim(kFired); }
    bool claimStop() { return claim(kStopped); }

private:
    static constexpr int kPending = 0, kFired = 1, kStopped = 2;
    bool claim(int to) {
        int expected = kPending;
        return state_.compare_exchange_strong(expected, to);
    }
    std::atomic<int> state_{kPending};
};

class AsioTimer final : public ScheduledTimer, public std::enable_shared_from_this<AsioTimer> {
public:
    explicit AsioTimer(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

    void arm(Duration d, std::function<void()> fn) {
        timer_.expires_after(d);
        timer_.async_wait([self = shared_from_this(), fn = std::move(fn)](boost::system::error_code) {
            if (self->once_.claimFire()) fn();
        });
    }
    bool stop() override {
        if (!once_.claimStop()) return false;
        // The timer object belongs to its strand; cancelling there frees the wait at once.
        asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
        return true;
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    OnceState once_;
};

class AsioTimerScheduler final : public TimerScheduler {
public:
    explicit AsioTimerScheduler(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    std::shared_ptr<ScheduledTimer> after(Duration d, std::function<void()> fn) override {
        auto t = std::make_shared<AsioTimer>(ex_);
        t->arm(d, std::move(fn));
        return t;
    }

private:
    asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<TimerScheduler> makeAsioTimerScheduler(asio::any_io_executor executor) {
    return std::make_shared<AsioTimerScheduler>(std::move(executor));
}

struct ManualTimerScheduler::Entry final : ScheduledTimer {
    std::function<void()> fn;
    OnceState once;
    bool stop() override { return once.claimStop(); }
};

std::shared_ptr<ScheduledTimer> ManualTimerScheduler::after(Duration d, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    std::lock_guard lock(mu_);
    queue_.emplace(clock_.now() + std::chrono::duration_cast<SteadyTime::duration>(d), e);
    return e;
}

void ManualTimerScheduler::advance(Duration d) {
    const SteadyTime target = clock_.now() + std::chrono::duration_cast<SteadyTime::duration>(d);
    for (;;) {
        std::shared_ptr<Entry> due;
        {
            std::lock_guard lock(mu_);
            auto it = queue_.begin();
            if (it == queue_.end() || it->first > target) break;
            if (it->first > clock_.now()) clock_.advance(it->first - clock_.now());
            due = it->second;
            queue_.erase(it);
        }
        if (due->once.claimFire()) due->fn();
    }
    if (target > clock_.now()) clock_.advance(target - clock_.now());
}

}  // namespace lumitrove::lor
