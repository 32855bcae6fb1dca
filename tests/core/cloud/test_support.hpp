#pragma once
// Helpers for the cloud link's tests: polling waits and a clock-driven sleep.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/context.hpp"

namespace lumitrove::cloud::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline bool waitUntil(const std::function<bool()>& pred, Duration timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// Sleeps that end when a test moves the manual clock past their deadline, or on cancellation.
class FakeTime {
public:
    ManualClock clock;

    asio::awaitable<bool> sleep(ContextPtr ctx, Duration d) {
        {
            std::lock_guard g(mu_);
            requested_.push_back(d);
        }
        auto deadline = clock.now() + d;
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (clock.now() < deadline && !ctx->cancelled()) {
            t.expires_after(1ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return !ctx->cancelled();
    }
    std::function<asio::awaitable<bool>(ContextPtr, Duration)> fn() {
        return [this](ContextPtr ctx, Duration d) { return sleep(std::move(ctx), d); };
    }
    std::vector<Duration> requested() const {
        std::lock_guard g(mu_);
        return requested_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Duration> requested_;
};

}  // namespace lumitrove::cloud::testing
