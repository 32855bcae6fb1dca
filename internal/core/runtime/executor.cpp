#include "internal/core/runtime/executor.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <cerrno>
#include <algorithm>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace lumitrove {

namespace {

// Lowers the calling thread's priority; failure only leaves it at the normal priority.
void lowerThisThreadsPriority() {
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
    // On Linux the nice value belongs to the thread (the kernel task), not the whole process; it
    // moves ten steps from wherever the process was started.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, tid, std::min(now + 10, 19));
#endif
}

}  // namespace

Runtime::Runtime(unsigned ioThreads, unsigned blockingThreads, unsigned fileThreads, unsigned webThreads)
    : guard_(boost::asio::make_work_guard(io_)),
      blocking_(blockingThreads == 0 ? 1 : blockingThreads),
      files_(fileThreads == 0 ? 1 : fileThreads),
      web_(webThreads == 0 ? 1 : webThreads),
      backgroundGuard_(boost::asio::make_work_guard(background_)) {
    if (ioThreads == 0) ioThreads = 1;
    for (unsigned i = 0; i < ioThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] {
        lowerThisThreadsPriority();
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
