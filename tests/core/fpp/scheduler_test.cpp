#include "internal/core/fpp/scheduler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace lumitrove::fpp {
namespace {

using namespace std::chrono_literals;

TEST(AsioScheduler, RunsCancelsAndCatchesFailures) {
    boost::asio::io_context io;
    auto cap = std::make_shared<CaptureHandler>();
    AsioScheduler sched(io.get_executor(), Logger(cap), "test timer");
    std::vector<int> ran;
    sched.after(20ms, [&] { ran.push_back(2); });
    auto cancelled = sched.after(10ms, [&] { ran.push_back(99); });
    sched.after(5ms, [&] { ran.push_back(1); });
    sched.after(1ms, [] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(sched.cancel(cancelled));
    EXPECT_FALSE(sched.cancel(cancelled));
    io.run_for(200ms);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(cap->contains("ERROR PANIC in test timer error=boom "));
}

TEST(ManualScheduler, RunsDueCallbacksInTimeOrderIncludingOnesTheyAdd) {
    ManualClock clock;
    ManualScheduler sched(clock);
    auto start = clock.now();
    std::vector<std::string> ran;
    std::function<void()> tick = [&] {
        ran.push_back("tick@" + std::to_string((clock.now() - start) / 1ms));
        sched.after(500ms, tick);
    };
    sched.after(500ms, tick);
    sched.after(700ms, [&] { ran.push_back("once@" + std::to_string((clock.now() - start) / 1ms)); });
    sched.advance(1500ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"tick@500", "once@700", "tick@1000", "tick@1500"}));
    EXPECT_EQ(clock.now() - start, 1500ms);
}

}  // namespace
}  // namespace lumitrove::fpp
