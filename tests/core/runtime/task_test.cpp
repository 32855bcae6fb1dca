#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "internal/core/runtime/executor.hpp"
#include "internal/core/runtime/task.hpp"

using namespace lumitrove;
using namespace std::chrono_literals;

TEST(Task, EscapedFailureIsLoggedAsPanicAndTheRuntimeGoesOn) {
    Runtime rt(1, 1);
    auto cap = std::make_shared<CaptureHandler>();
    Logger log(cap);
    std::promise<void> done;
    spawnTask(
        rt.executor(), "worker", log,
        []() -> asio::awaitable<void> {
            throw std::runtime_error("exploded");
            co_return;
        }(),
        [&] { done.set_value(); });
    done.get_future().wait();
    std::promise<int> after;
    postTask(rt.executor(), "plain", log, [&] { throw std::logic_error("also"); });
    postTask(rt.executor(), "next", log, [&] { after.set_value(7); });
    EXPECT_EQ(after.get_future().get(), 7);
    auto lines = cap->lines();
    EXPECT_EQ(lines.at(0), "ERROR PANIC in worker error=exploded ");
    EXPECT_EQ(lines.at(1), "ERROR PANIC in plain error=also ");
}

TEST(Task, SleepForEndsEarlyOnCancel) {
    Runtime rt(1, 1);
    auto ctx = Context::background();
    std::promise<bool> result;
    spawnTask(rt.executor(), "sleeper", Logger::discard(),
              [](ContextPtr c, std::promise<bool>& r) -> asio::awaitable<void> {
                  r.set_value(co_await sleepFor(c, 1h));
              }(ctx, result));
    ctx->cancel();
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f.get());
}

// An executor on which posted work runs at once, on the posting thread: what a second io thread
// that is idle does to posted work, every time rather than sometimes. Timers still wait on io.
struct EagerExecutor {
    boost::asio::io_context* io;
    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *io; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    EagerExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F f) const {
        f();
    }
    bool operator==(const EagerExecutor& o) const noexcept { return io == o.io; }
    bool operator!=(const EagerExecutor& o) const noexcept { return io != o.io; }
};

TEST(Task, SleepForSeesACancelThatCameBeforeItsWaitStarted) {
    // The caller checked its context, then the context was cancelled before the sleep's timer
    // began to wait: the sleep must still end at once instead of waiting out its hour.
    for (bool alreadyCancelled : {true, false}) {
        SCOPED_TRACE(alreadyCancelled);
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        auto ctx = Context::background();
        if (alreadyCancelled) ctx->cancel();
        std::promise<bool> result;
        asio::co_spawn(asio::any_io_executor(EagerExecutor{&io}),
                       [](ContextPtr c, std::promise<bool>& r) -> asio::awaitable<void> {
                           r.set_value(co_await sleepFor(c, 1h));
                       }(ctx, result),
                       asio::detached);
        if (!alreadyCancelled) ctx->cancel();
        auto f = result.get_future();
        EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
        work.reset();
        io.stop();
        runner.join();
        if (f.wait_for(0s) == std::future_status::ready) {
            EXPECT_FALSE(f.get());
        }
    }
}

#include "internal/core/runtime/scheduler.hpp"

TEST(ManualScheduler, FiresDueActionsInOrderAndSkipsStoppedOnes) {
    ManualScheduler s;
    std::vector<int> fired;
    auto a = s.after(10s, [&] { fired.push_back(1); });
    auto b = s.after(5s, [&] { fired.push_back(2); });
    auto c = s.after(7s, [&] { fired.push_back(3); });
    c->stop();
    s.advance(6s);
    EXPECT_EQ(fired, std::vector<int>{2});
    s.advance(4s);
    EXPECT_EQ(fired, (std::vector<int>{2, 1}));
    EXPECT_EQ(s.pending(), 0u);
}

TEST(AsioScheduler, RunsAfterTheDelayUnlessStopped) {
    Runtime rt(1, 1);
    auto s = makeAsioScheduler(rt.executor());
    std::promise<void> ran;
    std::atomic<bool> stoppedRan{false};
    auto stopped = s->after(20ms, [&] { stoppedRan = true; });
    stopped->stop();
    auto t = s->after(30ms, [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(stoppedRan);
}

TEST(ManualScheduler, RunsDueActionsInTimeOrderIncludingOnesTheyAdd) {
    ManualScheduler sched;
    auto& clock = sched.manualClock();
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

TEST(AsioScheduler, LogsAnEscapedFailureAsPanicAndStopsUnfiredTimersWhenDestroyed) {
    boost::asio::io_context io;
    auto cap = std::make_shared<CaptureHandler>();
    auto s = makeAsioScheduler(io.get_executor(), Logger(cap), "test timer");
    std::vector<int> ran;
    s->after(1ms, [] { throw std::runtime_error("boom"); });
    s->after(2ms, [&] { ran.push_back(1); });
    io.run();  // the failure neither escapes run() nor keeps the later timer from firing
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(cap->lines(), std::vector<std::string>{"ERROR PANIC in test timer error=boom "});

    // An owner's destruction must end its waits at once, freeing what their actions hold.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    auto handle = s->after(0ms, [&] { ran.push_back(2); });
    s->after(1h, [&ran, held = std::move(held)] { ran.push_back(3); });
    s.reset();
    io.restart();
    io.poll();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ran, std::vector<int>{1});
}
