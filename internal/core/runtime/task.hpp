#pragma once
// Spawning tasks on the executor: a failure that escapes a task is logged as "PANIC in <name>"
// and the process goes on.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <string>

#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove {

namespace asio = boost::asio;

// The text of an escaped failure.
std::string describeException(std::exception_ptr e);

// Runs a coroutine as a task of its own; onDone (optional) runs after it ends, failed or not.
void spawnTask(asio::any_io_executor ex, std::string name, Logger log, asio::awaitable<void> task,
               std::function<void()> onDone = {});

// Runs a plain function as a task of its own.
void postTask(asio::any_io_executor ex, std::string name, Logger log, std::function<void()> fn);

// Completes when ctx is cancelled.
asio::awaitable<void> waitCancelled(ContextPtr ctx);

// Sleeps for d; returns false when ctx was cancelled first.
asio::awaitable<bool> sleepFor(ContextPtr ctx, std::chrono::nanoseconds d);

}  // namespace lumitrove
