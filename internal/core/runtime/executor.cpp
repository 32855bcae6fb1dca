#include "internal/core/runtime/executor.hpp"

#include "internal/platform/thread_priority.hpp"

namespace lumitrove {

Runtime::LowPriorityPool::LowPriorityPool(unsigned n) : guard(boost::asio::make_work_guard(ctx)) {
    for (unsigned i = 0; i < (n == 0 ? 1 : n); ++i)
        threads.emplace_back([this] {
            platform::lowerCurrentThreadPriority();
            ctx.run();
        });
}

void Runtime::LowPriorityPool::stop() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

Runtime::Runtime(unsigned ioThreads, unsigned blockingThreads, unsigned fileThreads, unsigned webThreads)
    : guard_(boost::asio::make_work_guard(io_)),
      blocking_(blockingThreads == 0 ? 1 : blockingThreads),
      files_(fileThreads),
      web_(webThreads),
      background_(1) {
    if (ioThreads == 0) ioThreads = 1;
    for (unsigned i = 0; i < ioThreads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    io_.stop();
    background_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    web_.stop();
    files_.stop();
    blocking_.stop();
    blocking_.join();
}

}  // namespace lumitrove
