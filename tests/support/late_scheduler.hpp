#pragma once
// A scheduler whose actions all run when the test says, stopped or not: what an asio timer does
// with a handler that was already queued when its owner stopped it. Tests use it to run an action
// after its owner has finished or gone.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/core/runtime/scheduler.hpp"

namespace lumitrove::testing {

class LateScheduler final : public Scheduler {
public:
    std::shared_ptr<TimerHandle> after(std::chrono::nanoseconds, std::function<void()> action) override {
        std::lock_guard g(mu_);
        actions_.push_back(std::move(action));
        return std::make_shared<Ignored>();
    }
    const Clock& clock() const override { return SystemClock::instance(); }
    // Runs every action scheduled so far, in order.
    void fireAll() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard g(mu_);
            due.swap(actions_);
        }
        for (auto& a : due) a();
    }

private:
    struct Ignored : TimerHandle {
        void stop() override {}
    };
    std::mutex mu_;
    std::vector<std::function<void()>> actions_;
};

}  // namespace lumitrove::testing
