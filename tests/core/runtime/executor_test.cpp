#include "internal/core/runtime/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>

#include "tests/core/runtime/host_checks.hpp"

namespace lumitrove {
namespace {

int niceOn(boost::asio::any_io_executor ex) {
    std::promise<int> p;
    boost::asio::post(ex, [&] { p.set_value(testing::threadNiceness()); });
    return p.get_future().get();
}

// The page's work must yield to the show path whenever both want a core.
TEST(Runtime, BackgroundWorkRunsOnItsOwnThreadAtLowerPriority) {
    Runtime rt;
    const int io = niceOn(rt.executor());
    if (io >= testing::lowestNiceness()) GTEST_SKIP() << "the process already runs at the lowest priority";
    const int background = niceOn(rt.background());
    EXPECT_GT(background, io);
    std::promise<std::thread::id> a, b;
    boost::asio::post(rt.background(), [&] { a.set_value(std::this_thread::get_id()); });
    boost::asio::post(rt.background(), [&] { b.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(a.get_future().get(), b.get_future().get());
    rt.stop();
}

}  // namespace
}  // namespace lumitrove
