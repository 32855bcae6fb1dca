#include "internal/core/runtime/executor.hpp"

#include "internal/platform/thread_priority.hpp"

namespace lumitrove {

Runtime::Runtime(unsigned ioThreads, unsigned blockingThreads, unsigned fileThreads, unsigned webThreads)
    : guard_(boost::asio::make_work_guard(io_)),
      blocking_(blockingThreads == 0 ? 1 : blockingThreads),
      files_(fileThreads == 0 ? 1 : fileThreads),
      web_(webThreads == 0 ? 1 : webThreads),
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
    for (auto* pool : {&web_, &files_, &blocking_}) {
        pool->stop();
        pool->join();
    }
}

}  // namespace lumitrove
