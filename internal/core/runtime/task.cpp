#include "internal/core/runtime/task.hpp"

#include <memory>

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

asio::awaitable<bool> sleepFor(ContextPtr ctx, std::chrono::nanoseconds d) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_after(d);
    std::weak_ptr<asio::steady_timer> weak = timer;
    auto reg = ctx->onCancel([weak, ex] {
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ctx->cancelled();
}

asio::awaitable<void> waitCancelled(ContextPtr ctx) {
    while (!ctx->cancelled()) {
        co_await sleepFor(ctx, std::chrono::hours(24));
    }
}

}  // namespace lumitrove
