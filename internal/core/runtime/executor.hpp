#pragma once
// The connector's executor: one io_context run by a few threads for network work; a pool for short
// blocking work (opening and closing the cloud link, received messages, LOR's player status); a
// pool of its own for file work (hashing, catalogue rebuilds, cache sweeps), so a rebuild never
// delays a status check or a reconnection; and, for work done for people rather than for the show,
// a single-thread io_context at lowered scheduling priority with its own handler pool, so a page
// hammered by clients or a long support upload never delays timecode.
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
    boost::asio::any_io_executor background() { return background_.get_executor(); }
    boost::asio::thread_pool& files() { return files_; }
    boost::asio::thread_pool& web() { return web_; }

    // Stops every pool and joins their threads.
    void stop();

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    boost::asio::thread_pool blocking_;
    boost::asio::thread_pool files_;
    boost::asio::thread_pool web_;
    boost::asio::io_context background_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> backgroundGuard_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

}  // namespace lumitrove
