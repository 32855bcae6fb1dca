#include "internal/core/runtime/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unordered_map>

#include "internal/core/runtime/task.hpp"

namespace lumitrove {

namespace {

class AsioTimer final : public TimerHandle, public std::enable_shared_from_this<AsioTimer> {
public:
    explicit AsioTimer(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    void stop() override {
        if (stopped.exchange(true)) return;
        // The flag already keeps the action from running; the cancel only frees the wait early.
        boost::asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
    }

    boost::asio::steady_timer timer;
    std::atomic<bool> stopped{false};
};

// What a scheduler shares with its waits, which may outlive it: where panics go, and which
// timers have not fired yet, so its destruction can stop them.
struct AsioState {
    Logger log;
    std::string name;
    std::mutex mu;
    std::unordered_map<const AsioTimer*, std::weak_ptr<AsioTimer>> live;
};

class AsioScheduler final : public Scheduler {
public:
    AsioScheduler(boost::asio::any_io_executor ex, Logger log, std::string name)
        : ex_(std::move(ex)), state_(std::make_shared<AsioState>()) {
        state_->log = std::move(log);
        state_->name = std::move(name);
    }

    ~AsioScheduler() override {
        std::vector<std::shared_ptr<AsioTimer>> unfired;
        {
            std::lock_guard lock(state_->mu);
            for (auto& [key, weak] : state_->live)
                if (auto t = weak.lock()) unfired.push_back(std::move(t));
            state_->live.clear();
        }
        for (auto& t : unfired) t->stop();
    }

    std::shared_ptr<TimerHandle> after(std::chrono::nanoseconds d, std::function<void()> action) override {
        auto t = std::make_shared<AsioTimer>(ex_);
        t->timer.expires_after(d);
        {
            std::lock_guard lock(state_->mu);
            state_->live.emplace(t.get(), t);
        }
        t->timer.async_wait([t, weak = std::weak_ptr<AsioState>(state_),
                             action = std::move(action)](const boost::system::error_code& ec) {
            auto st = weak.lock();
            if (st) {
                std::lock_guard lock(st->mu);
                st->live.erase(t.get());
            }
            // A scheduler that is gone has stopped its timers already.
            if (!st || ec || t->stopped) return;
            try {
                action();
            } catch (...) {
                st->log.error("PANIC in " + st->name, "error", describeException(std::current_exception()));
            }
        });
        return t;
    }

    const Clock& clock() const override { return SystemClock::instance(); }

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<AsioState> state_;
};

}  // namespace

std::unique_ptr<Scheduler> makeAsioScheduler(boost::asio::any_io_executor ex, Logger log, std::string name) {
    return std::make_unique<AsioScheduler>(std::move(ex), std::move(log), std::move(name));
}

struct ManualScheduler::Item : TimerHandle {
    SteadyTime due;
    std::function<void()> action;
    std::atomic<bool> stopped{false};
    void stop() override { stopped = true; }
};

std::shared_ptr<TimerHandle> ManualScheduler::after(std::chrono::nanoseconds d, std::function<void()> action) {
    auto item = std::make_shared<Item>();
    item->due = clock_.now() + std::chrono::duration_cast<SteadyTime::duration>(d);
    item->action = std::move(action);
    std::lock_guard lock(mu_);
    items_.push_back(item);
    return item;
}

void ManualScheduler::advance(std::chrono::nanoseconds d) {
    const SteadyTime target = clock_.now() + std::chrono::duration_cast<SteadyTime::duration>(d);
    while (true) {
        std::shared_ptr<Item> next;
        {
            std::lock_guard lock(mu_);
            items_.erase(std::remove_if(items_.begin(), items_.end(), [](const auto& i) { return i->stopped.load(); }),
                         items_.end());
            auto it = std::min_element(items_.begin(), items_.end(),
                                       [](const auto& a, const auto& b) { return a->due < b->due; });
            if (it != items_.end() && (*it)->due <= target) {
                next = *it;
                items_.erase(it);
            }
        }
        if (!next) break;
        if (next->due > clock_.now()) clock_.advance(next->due - clock_.now());
        next->action();
    }
    if (target > clock_.now()) clock_.advance(target - clock_.now());
}

size_t ManualScheduler::pending() const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(items_.begin(), items_.end(), [](const auto& i) { return !i->stopped.load(); }));
}

}  // namespace lumitrove
