#pragma once
// The connector's executor: one io_context run by a few threads for network work; a pool for short
// blocking work (opening and closing the cloud link, received messages, LOR's player status); a
// pool of its own for file work (hashing, catalogue rebuilds, cache sweeps), so a rebuild never
// delays a status check or a reconnection; and, for work done for people rather than for the show,
// a single-thread io_context with its own handler pool, so a page hammered by clients or a long
// support upload never delays timecode. The file, page and handler threads run at lowered
// scheduling priority: on a busy machine the timecode path gets the CPU before them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace lumitrove {

class Runtime {
public:
    explicit Runtime(unsigned ioThreads = 2, unsigned blockingThreads = 2, unsigned fileThreads = 1,
                     unsigned webThreads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::thread_pool& blocking() { return blocking_; }
    boost::asio::any_io_executor background() { return background_.ctx.get_executor(); }
    boost::asio::io_context& files() { return files_.ctx; }
    boost::asio::io_context& web() { return web_.ctx; }

    // Stops every pool and joins their threads.
    void stop();

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    boost::asio::thread_pool blocking_;
    // An io_context run by threads that lower their own priority first (a thread_pool's threads
    // cannot be reached before they run work).
    struct LowPriorityPool {
        explicit LowPriorityPool(unsigned threads);
        void stop();
        boost::asio::io_context ctx;
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
        std::vector<std::thread> threads;
    };
    LowPriorityPool files_;
    LowPriorityPool web_;
    LowPriorityPool background_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

}  // namespace lumitrove
