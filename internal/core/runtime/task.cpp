#include "internal/core/runtime/task.hpp"

#include <memory>
#include <mutex>

namespace lumitrove {

std::string describeException(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

void spawnTask(asio::any_io_executor ex, std::string name, Logger log, asio::awaitable<void> task,
               std::function<void()> onDone) {
    asio::co_spawn(ex, std::move(task),
                   [name = std::move(name), log = std::move(log), onDone = std::move(onDone)](std::exception_ptr e) {
                       if (e) log.error("PANIC in " + name, "error", describeException(e));
                       if (onDone) onDone();
                   });
}

void postTask(asio::any_io_executor ex, std::string name, Logger log, std::function<void()> fn) {
    asio::post(ex, [name = std::move(name), log = std::move(log), fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            log.error("PANIC in " + name, "error", describeException(std::current_exception()));
        }
    });
}

namespace {

// The timer and its cancellation meet under one lock: a cancel that comes before the wait starts
// is seen when it starts, one that comes later stops the wait in progress, so none is lost, and
// the timer is never touched by two threads at once.
struct CancellableTimer {
    explicit CancellableTimer(asio::any_io_executor ex) : timer(std::move(ex)) {}
    std::mutex mu;
    asio::steady_timer timer;
    bool cancelled = false;
};

}  // namespace

asio::awaitable<bool> sleepFor(ContextPtr ctx, std::chrono::nanoseconds d) {
    auto state = std::make_shared<CancellableTimer>(co_await asio::this_coro::executor);
    state->timer.expires_after(d);
    auto reg = ctx->onCancel([state] {
        std::lock_guard g(state->mu);
        state->cancelled = true;
        state->timer.cancel();
    });
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    // Captured by address: GCC 12 destroys a temporary with a destructor in a co_await expression
    // twice, which for a captured shared_ptr frees the state under the cancel callback. The copy
    // made inside keeps the state alive until the lock is released: once the wait has started,
    // another io thread may complete it and end this frame.
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [frameState = &state](auto handler) {
            auto s = *frameState;
            std::lock_guard g(s->mu);
            // An expiry now still completes through the executor, never inside this call.
            if (s->cancelled) s->timer.expires_after(std::chrono::nanoseconds::zero());
            s->timer.async_wait(std::move(handler));
        },
        token);
    co_return !ctx->cancelled();
}

asio::awaitable<void> waitCancelled(ContextPtr ctx) {
    while (!ctx->cancelled()) {
        co_await sleepFor(ctx, std::chrono::hours(24));
    }
}

}  // namespace lumitrove
