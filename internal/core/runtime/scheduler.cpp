#include "internal/core/runtime/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumitrove {

namespace {

class AsioTimer final : public TimerHandle {
public:
    explicit AsioTimer(boost::asio::any_io_executor ex) : timer(ex) {}
    void stop() override {
        stopped = true;
        boost::asio::post(timer.get_executor(), [self = shared()] { self->timer.cancel(); });
    }
    std::shared_ptr<AsioTimer> shared() { return self_.lock(); }

    boost::asio::steady_timer timer;
    std::atomic<bool> stopped{false};
    std::weak_ptr<AsioTimer> self_;
};

class AsioScheduler final : public Scheduler {
public:
    explicit AsioScheduler(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    std::shared_ptr<TimerHandle> after(std::chrono::nanoseconds d, std::function<void()> action) override {
        auto t = std::make_shared<AsioTimer>(ex_);
        t->self_ = t;
        t->timer.expires_after(d);
        t->timer.async_wait([t, action = std::move(action)](const boost::system::error_code& ec) {
            if (ec || t->stopped) return;
            action();
        });
        return t;
    }
    const Clock& clock() const override { return SystemClock::instance(); }

private:
    boost::asio::any_io_executor ex_;
};

}  // namespace

std::unique_ptr<Scheduler> makeAsioScheduler(boost::asio::any_io_executor ex) {
    return std::make_unique<AsioScheduler>(std::move(ex));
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
