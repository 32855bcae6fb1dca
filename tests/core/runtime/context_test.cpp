#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/core/runtime/context.hpp"

using namespace lumitrove;
using namespace std::chrono_literals;

TEST(Context, ParentCancelReachesChildrenNotTheOtherWay) {
    auto root = Context::background();
    auto a = root->child();
    auto b = a->child();
    auto sibling = root->child();
    int fired = 0;
    auto reg = b->onCancel([&] { ++fired; });
    a->cancel();
    EXPECT_TRUE(a->cancelled());
    EXPECT_TRUE(b->cancelled());
    EXPECT_FALSE(root->cancelled());
    EXPECT_FALSE(sibling->cancelled());
    EXPECT_EQ(fired, 1);
    root->cancel();
    EXPECT_TRUE(sibling->cancelled());
    EXPECT_EQ(fired, 1);
}

TEST(Context, CallbackOnCancelledContextRunsAtOnceAndDeregistrationWorks) {
    auto ctx = Context::background();
    int n = 0;
    {
        auto reg = ctx->onCancel([&] { ++n; });
    }
    ctx->cancel();
    EXPECT_EQ(n, 0);
    auto reg = ctx->onCancel([&] { ++n; });
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(ctx->waitFor(0ns));
}

TEST(WaitGroup, WaitsForEveryDone) {
    WaitGroup wg;
    std::atomic<int> done{0};
    wg.add(3);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            ++done;
            wg.done();
        });
    wg.wait();
    EXPECT_EQ(done.load(), 3);
    for (auto& t : ts) t.join();
    EXPECT_THROW(wg.done(), std::logic_error);
}
