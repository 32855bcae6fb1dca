#include "internal/core/runtime/executor.hpp"

namespace lumitrove {

Runtime::Runtime(unsigned ioThreads, unsigned blockingThreads)
    : guard_(boost::asio::make_work_guard(io_)), blocking_(blockingThreads == 0 ? 1 : blockingThreads) {
    if (ioThreads == 0) ioThreads = 1;
    for (unsigned i = 0; i < ioThreads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
}

}  // namespace lumitrove
