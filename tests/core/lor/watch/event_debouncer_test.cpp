// The debouncer on a manual clock: bursts collapse into one call per path, each path with its own
// latest handler, and nothing runs after stop.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/core/lor/event_debouncer.hpp"

using namespace lumitrove;
using namespace lumitrove::lor;
using namespace std::chrono_literals;

namespace {

struct Fixture {
    ManualScheduler sched;
    std::shared_ptr<EventDebouncer> deb = EventDebouncer::NewEventDebouncer(sched, 250ms);
    std::vector<std::pair<std::string, std::string>> calls;  // path, what the handler was told
    std::vector<SteadyTime> when;

    EventDebouncer::Handler handler(std::string tag) {
        return [this, tag](const std::string& p) {
            calls.emplace_back(p, tag);
            when.push_back(sched.clock().now());
        };
    }
    // Steps time in 10 ms slices so the moment of each call is known to 10 ms.
    void run(std::chrono::milliseconds d) {
        for (auto t = 0ms; t < d; t += 10ms) sched.advance(10ms);
    }
};

}  // namespace

TEST(EventDebouncer, BurstGivesOneCallBetweenQuietTimeAndTwoTicks) {
    // Bursts that start at different phases of the ticker all settle within [250, 500] ms.
    for (auto phase : {0ms, 30ms, 120ms, 240ms}) {
        Fixture f;
        f.run(phase);
        f.deb->AddEvent("a.loredit", f.handler("1"));
        f.run(50ms);
        f.deb->AddEvent("a.loredit", f.handler("2"));
        f.run(50ms);
        f.deb->AddEvent("a.loredit", f.handler("3"));
        const SteadyTime last = f.sched.clock().now();
        f.run(1000ms);
        ASSERT_EQ(f.calls.size(), 1u) << "phase " << phase.count();
        EXPECT_EQ(f.calls[0], (std::pair<std::string, std::string>{"a.loredit", "3"}));
        const auto delay = f.when[0] - last;
        EXPECT_GE(delay, 250ms) << "phase " << phase.count();
        EXPECT_LE(delay, 500ms) << "phase " << phase.count();
        EXPECT_EQ(f.deb->pendingCount(), 0u);
    }
}

TEST(EventDebouncer, PathsSettlingInOneTickKeepTheirOwnHandlers) {
    Fixture f;
    f.deb->AddEvent("gone.wav", f.handler("remove"));
    f.run(20ms);
    f.deb->AddEvent("new.wav", f.handler("write"));
    f.run(600ms);
    std::map<std::string, std::string> got(f.calls.begin(), f.calls.end());
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"gone.wav", "remove"}, {"new.wav", "write"}}));
}

TEST(EventDebouncer, SteadyTrafficOnOnePathDoesNotHoldBackAnother) {
    Fixture f;
    f.deb->AddEvent("quiet.lss", f.handler("q"));
    for (int i = 0; i < 20; ++i) {
        f.deb->AddEvent("busy.loredit", f.handler("b"));
        f.run(100ms);
    }
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].first, "quiet.lss");
    f.run(600ms);
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(f.calls[1].first, "busy.loredit");
}

TEST(EventDebouncer, StopDropsPendingAndEndsTheTicker) {
    Fixture f;
    f.deb->AddEvent("a.lss", f.handler("x"));
    f.deb->stop();
    f.deb->AddEvent("b.lss", f.handler("y"));
    f.run(1000ms);
    EXPECT_TRUE(f.calls.empty());
    EXPECT_EQ(f.sched.pending(), 0u);
}
