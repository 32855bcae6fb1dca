#include "internal/core/runtime/executor.hpp"

#include "internal/platform/thread_priority.hpp"

namespace lumitrove {

Runtime::Runtime(unsigned ioThreads, unsigned blockingThreads)
    : guard_(boost::asio::make_work_guard(io_)),
      blocking_(blockingThreads == 0 ? 1 : blockingThreads),
      backgroundGuard_(boost::asio::make_work_guard(background_)) {
    if (ioThreads == 0) ioThreads = 1;
    for (unsigned i = 0; i < ioThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] {
        platform::lowerCurrentThreadPriority();
        background_.run();
    });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    backgroundGuard_.reset();
    io_.stop();
    background_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
}

}  // namespace lumitrove
