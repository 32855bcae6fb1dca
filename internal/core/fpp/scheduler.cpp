#include "internal/core/fpp/scheduler.hpp"

#include <boost/asio/steady_timer.hpp>

#include "internal/core/runtime/task.hpp"

namespace lumitrove::fpp {

struct AsioScheduler::State {
    boost::asio::any_io_executor ex;
    Logger log;
    std::string name;
    std::mutex mu;
    TimerId next = 1;
    std::map<TimerId, std::shared_ptr<boost::asio::steady_timer>> timers;
};

AsioScheduler::AsioScheduler(boost::asio::any_io_executor ex, Logger log, std::string name)
    : state_(std::make_shared<State>()) {
    state_->ex = std::move(ex);
    state_->log = std::move(log);
    state_->name = std::move(name);
}

AsioScheduler::~AsioScheduler() {
    std::lock_guard lk(state_->mu);
    for (auto& [id, t] : state_->timers) t->cancel();
    state_->timers.clear();
}

Scheduler::TimerId AsioScheduler::after(Duration d, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(state_->ex);
    timer->expires_after(d);
    TimerId id;
    {
        std::lock_guard lk(state_->mu);
        id = state_->next++;
        state_->timers[id] = timer;
    }
    std::weak_ptr<State> weak = state_;
    timer->async_wait([weak, id, fn = std::move(fn)](const boost::system::error_code& ec) {
        auto st = weak.lock();
        if (!st) return;
        {
            std::lock_guard lk(st->mu);
            // A cancel that lost the race with the expiry still wins: the entry is gone.
            if (st->timers.erase(id) == 0 || ec) return;
        }
        try {
            fn();
        } catch (...) {
            st->log.error("PANIC in " + st->name, "error", describeException(std::current_exception()));
        }
    });
    return id;
}

bool AsioScheduler::cancel(TimerId id) {
    std::lock_guard lk(state_->mu);
    auto it = state_->timers.find(id);
    if (it == state_->timers.end()) return false;
    it->second->cancel();
    state_->timers.erase(it);
    return true;
}

Scheduler::TimerId ManualScheduler::after(Duration d, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    TimerId id = next_++;
    timers_.emplace(std::make_pair(clock_.now() + std::chrono::duration_cast<SteadyTime::duration>(d), id),
                    std::move(fn));
    return id;
}

bool ManualScheduler::cancel(TimerId id) {
    std::lock_guard lk(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->first.second == id) {
            timers_.erase(it);
            return true;
        }
    }
    return false;
}

void ManualScheduler::advance(Duration d) {
    const SteadyTime end = clock_.now() + std::chrono::duration_cast<SteadyTime::duration>(d);
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu_);
            if (timers_.empty() || timers_.begin()->first.first > end) break;
            auto it = timers_.begin();
            auto due = it->first.first;
            fn = std::move(it->second);
            timers_.erase(it);
            if (due > clock_.now()) clock_.advance(due - clock_.now());
        }
        fn();
    }
    if (end > clock_.now()) clock_.advance(end - clock_.now());
}

size_t ManualScheduler::pending() const {
    std::lock_guard lk(mu_);
    return timers_.size();
}

}  // namespace lumitrove::fpp
