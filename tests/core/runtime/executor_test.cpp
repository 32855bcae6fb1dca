#include "internal/core/runtime/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/core/runtime/host_checks.hpp"

namespace lumitrove {
namespace {

int niceOn(boost::asio::any_io_executor ex) {
    std::promise<int> p;
    boost::asio::post(ex, [&] { p.set_value(testing::threadNiceness()); });
    return p.get_future().get();
}

// The niceness of each of a pool's threads: one task per thread, each held until all have started.
// (A mutex and condition rather than std::latch, which hung here under Wine about one run in
// three; MinGW's GCC 12 waits on atomics through a fallback of its own.)
std::vector<int> niceOfEachThread(boost::asio::any_io_executor ex, int threads) {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<std::promise<int>> got(static_cast<size_t>(threads));
    for (auto& p : got)
        boost::asio::post(ex, [&, threads] {
            {
                std::unique_lock lock(mu);
                if (++arrived == threads) cv.notify_all();
                cv.wait(lock, [&] { return arrived == threads; });
            }
            p.set_value(testing::threadNiceness());
        });
    std::vector<int> out;
    for (auto& p : got) out.push_back(p.get_future().get());
    return out;
}

// Work for people (the page) and for files (hashing, rebuilds) must yield to the show path
// whenever both want a core; the blocking pool serves the cloud link and stays at its level.
TEST(Runtime, PageAndFileWorkRunAtLowerPriorityThanTheShowPath) {
    Runtime rt(2, 2, 1, 2);
    const int io = niceOn(rt.executor());
    if (io >= testing::lowestNiceness()) GTEST_SKIP() << "the process already runs at the lowest priority";
    struct Case {
        const char* pool;
        boost::asio::any_io_executor ex;
        int threads;
        bool lowered;
    };
    for (const auto& c : {Case{"background", rt.background(), 1, true}, Case{"files", rt.files().get_executor(), 1, true},
                          Case{"web", rt.web().get_executor(), 2, true},
                          Case{"blocking", rt.blocking().get_executor(), 2, false}}) {
        for (int nice : niceOfEachThread(c.ex, c.threads)) {
            if (c.lowered)
                EXPECT_GT(nice, io) << c.pool;
            else
                EXPECT_EQ(nice, io) << c.pool;
        }
    }
    std::promise<std::thread::id> a, b;
    boost::asio::post(rt.background(), [&] { a.set_value(std::this_thread::get_id()); });
    boost::asio::post(rt.background(), [&] { b.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(a.get_future().get(), b.get_future().get());
    rt.stop();
}

}  // namespace
}  // namespace lumitrove
