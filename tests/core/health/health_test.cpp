/*
 * Tests the health figures on times moved by hand: how one timecode step is classified, how the
 * timecode and link monitors add up what they are fed, and how a snapshot becomes plain warnings
 * and JSON. The monitors get the time as an argument to their calls, while Health reads a
 * ManualClock, so windows of ten seconds, a minute or a day are crossed by simple addition and no
 * test sleeps. The last test covers the log handler that copies error lines into the event list.
 */
#include <gtest/gtest.h>

#include "internal/core/health/health.hpp"

namespace lumitrove::health {
namespace {

using namespace std::chrono_literals;

constexpr double kFrame = 1.0 / 30;  // SMPTE 30
// Well past the clock's epoch, so that a window reaching back an hour or a day from here does not
// start before it.
const SteadyTime kT0 = SteadyTime{} + 1000h;

// One step between two packets: `previous` and `current` are timecodes in seconds, `elapsed` is
// the clock time that passed between them.
struct StepCase {
    const char* name;
    double previous;
    double current;
    Duration elapsed;
    Step want;
};

TEST(ClassifyStep, Table) {
    // Forward steps are judged by how far the timecode outruns the clock: ten frames (0.333 s) in
    // 333 ms leave nothing, 0.9 s in no time still passes, and 1.533 s in 33 ms leaves 1.5 s, a
    // jump. Lagging behind the clock is no jump, as the row with one frame in 5 s shows. Backward,
    // one frame is normal and two are a jump.
    const StepCase cases[] = {
        {"next frame", 10.0, 10.0 + kFrame, 33ms, Step::Normal},
        {"same frame again", 10.0, 10.0, 33ms, Step::Duplicate},
        {"one frame back (overtaken packet)", 10.0, 10.0 - kFrame, 33ms, Step::Normal},
        {"two frames back", 10.0, 10.0 - 2 * kFrame, 33ms, Step::JumpBackward},
        {"ten seconds back", 60.0, 50.0, 33ms, Step::JumpBackward},
        {"ten frames dropped, clock moved as much", 10.0, 10.0 + 10 * kFrame, 333ms, Step::Normal},
        {"just within the tolerance", 10.0, 10.9, 0ms, Step::Normal},
        {"1.5 s ahead of the clock", 10.0, 11.5 + kFrame, 33ms, Step::JumpForward},
        {"paused player resumes where it was", 10.0, 10.0 + kFrame, 5s, Step::Normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyStep(c.previous, kT0, c.current, kT0 + c.elapsed, kFrame), c.want);
    }
}

TEST(UpdateEventText, OnlyAnotherVersionThanLastTime) {
    EXPECT_EQ(updateEventText("1.3.2", "1.3.3"), "Updated from 1.3.2 to 1.3.3");
    EXPECT_EQ(updateEventText("1.3.3", "1.3.3"), std::nullopt) << "a restart";
    EXPECT_EQ(updateEventText("", "1.3.3"), std::nullopt) << "the first start on this machine";
}

// The limit grows with the frame length: three frames are 100 ms at 30/s and 125 ms at 24/s, so
// 120 ms and 126 ms lie on either side of the second. The comparison is strict, so exactly three
// frames are not yet a stall.
TEST(IsStall, MoreThanThreeFrameTimes) {
    EXPECT_FALSE(isStall(100ms, kFrame));  // exactly three frames at 30/s
    EXPECT_TRUE(isStall(101ms, kFrame));
    EXPECT_FALSE(isStall(120ms, 1.0 / 24));  // film frames are longer
    EXPECT_TRUE(isStall(126ms, 1.0 / 24));
}

// Feeds a timecode source at 30 frames a second from a moving clock.
class MonitorFixture : public ::testing::Test {
protected:
    // `frames` packets, each one frame apart on the connector's clock; the timecode advances
    // `rate` frames per packet.
    void play(int frames, double rate = 1.0) {
        for (int i = 0; i < frames; ++i) {
            // Clock and timecode move before the packet is recorded, so after play() `now` is the
            // moment of the last packet and a following `now += x` means x of silence.
            now += std::chrono::duration_cast<Duration>(std::chrono::duration<double>(kFrame));
            tc += kFrame * rate;
            m.record(now, tc, kFrame, 3);
        }
    }
    // The assignment inside the call keeps `tc` in step, so a later play() carries on from the
    // value sent here.
    void send(double seconds) { m.record(now, tc = seconds, kFrame, 3); }
    TimecodeStats stats() const { return m.snapshot(now); }

    TimecodeMonitor m;
    SteadyTime now = kT0;
    double tc = 5.0;
};

TEST_F(MonitorFixture, SteadyTimecodeRunsAtOne) {
    // Twelve seconds fill the ten-second rate window yet stay inside one minute, so the total and
    // the last-minute count are both 12 * 30 = 360.
    play(12 * 30);
    auto s = stats();
    ASSERT_TRUE(s.rate);
    EXPECT_NEAR(*s.rate, 1.0, 0.001);
    EXPECT_EQ(s.packetsTotal, 360u);
    EXPECT_EQ(s.packetsLastMinute, 360u);
    EXPECT_EQ(s.jumpsForward + s.jumpsBackward + s.duplicates + s.stalls, 0u);
    EXPECT_FALSE(s.stalled);
    EXPECT_STREQ(frameTypeName(s.frameType), "SMPTE 30");
    EXPECT_NEAR(s.intervalsMs.back(), 33.3, 0.1);
}

TEST_F(MonitorFixture, RateOfAFastPlayer) {
    play(12 * 30, 1.05);
    ASSERT_TRUE(stats().rate);
    EXPECT_NEAR(*stats().rate, 1.05, 0.001);
}

TEST_F(MonitorFixture, NoRateBeforeTwoSeconds) {
    // Thirty packets span 29 frames, just under 1 s; the 40 that follow bring the span to 69
    // frames, or 2.3 s, past the two seconds a rate needs.
    play(30);
    EXPECT_FALSE(stats().rate);
    play(40);
    EXPECT_TRUE(stats().rate);
}

TEST_F(MonitorFixture, RateLooksOnlyTenSecondsBack) {
    // 20 s slow, then 10.5 s right: an average over everything would still read slow.
    play(20 * 30, 0.5);
    // The extra 15 packets push the slow part wholly out of the window. Averaged over all 30.5 s
    // the rate would be (10 + 10.5) / 30.5, about 0.67.
    play(10 * 30 + 15, 1.0);
    ASSERT_TRUE(stats().rate);
    EXPECT_NEAR(*stats().rate, 1.0, 0.01);
}

TEST_F(MonitorFixture, StallIsSeenWhileItLastsAndCountedOnce) {
    play(90);
    now += 90ms;  // under three frame times since the last packet
    EXPECT_FALSE(stats().stalled);
    now += 4s;
    // The stall shows in the count while it is still going on, before a packet has ended it; the
    // next packet must then not add it a second time.
    auto during = stats();
    EXPECT_TRUE(during.stalled);
    EXPECT_EQ(during.stalls, 1u);
    EXPECT_NEAR(during.ageSeconds, 4.09, 0.001);
    EXPECT_FALSE(during.rate);

    play(1);
    auto after = stats();
    EXPECT_FALSE(after.stalled);
    EXPECT_EQ(after.stalls, 1u);
    EXPECT_FALSE(after.rate) << "the rate starts again after a stall";
    // The interval that ends the stall is recorded in full: 90 ms + 4 s of silence and the 33.3 ms
    // that play(1) adds.
    EXPECT_NEAR(after.intervalsMs.back(), 4123.3, 0.1);
}

TEST_F(MonitorFixture, SilenceAfterZeroIsNoStall) {
    play(90);
    now += 33ms;
    // A zero timecode means that the player is not running, so the silence after it is expected.
    // The drop from 8 s (5 s plus 90 frames) to zero is no jump either: the sum checked at the end
    // covers it too.
    send(0);
    now += 10s;
    auto s = stats();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.stalled);
    EXPECT_EQ(s.stalls, 0u);
    // Starting again from zero is no jump either.
    now += 33ms;
    send(kFrame);
    EXPECT_EQ(stats().jumpsForward + stats().jumpsBackward, 0u);
}

TEST_F(MonitorFixture, JumpsAreCountedWithTheirSize) {
    play(90);
    tc -= 12.0;
    play(1);
    auto back = stats();
    EXPECT_EQ(back.jumpsBackward, 1u);
    // The size is the plain difference between the two timecodes: 12 s back plus the one frame
    // that play(1) adds, with the clock time between the packets not taken off.
    EXPECT_NEAR(back.lastJumpSeconds, -12.0 + kFrame, 1e-9);
    ASSERT_TRUE(back.lastJumpAgeSeconds);
    EXPECT_EQ(*back.lastJumpAgeSeconds, 0);
    EXPECT_FALSE(back.rate) << "the rate does not span a jump";

    play(90);
    tc += 30.0;
    play(1);
    auto fwd = stats();
    EXPECT_EQ(fwd.jumpsForward, 1u);
    EXPECT_EQ(fwd.jumpsBackward, 1u);
    EXPECT_NEAR(fwd.lastJumpSeconds, 30.0 + kFrame, 1e-9);
}

TEST_F(MonitorFixture, RepeatedPacketsAreDuplicates) {
    play(10);
    now += 16ms;
    send(tc);
    now += 16ms;
    send(tc);
    // Both repeats count as duplicates and still count as packets, which makes the total 10 + 2.
    EXPECT_EQ(stats().duplicates, 2u);
    EXPECT_EQ(stats().packetsTotal, 12u);
}

TEST_F(MonitorFixture, OldSecondsLeaveTheLastMinute) {
    play(30);
    now += 59s;
    // The oldest packet is now 59.97 s old and still counts. Two seconds later the newest is 61 s
    // old and the whole batch has left the window, while the total stays.
    EXPECT_EQ(stats().packetsLastMinute, 30u);
    now += 2s;
    auto s = stats();
    EXPECT_EQ(s.packetsLastMinute, 0u);
    EXPECT_EQ(s.packetsTotal, 30u);
    // Seconds without packets read 0 instead of keeping the intervals of an earlier minute.
    for (double ms : s.intervalsMs) EXPECT_EQ(ms, 0);
}

TEST(LinkMonitor, FirstConnectionIsNoReconnection) {
    LinkMonitor l;
    l.connected(kT0);
    l.closed(kT0 + 10min, 1006, "");
    l.connected(kT0 + 10min + 2s);
    l.closed(kT0 + 2h, 1001, "going away");
    l.connected(kT0 + 2h + 1s);
    // The reconnections came at 10 min 2 s and at 2 h 1 s. Seen from 2 h 5 s the first is almost
    // two hours old, so the last hour holds one and the last day both.
    auto s = l.snapshot(kT0 + 2h + 5s, 0);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.reconnectsLastHour, 1);
    EXPECT_EQ(s.reconnectsLastDay, 2);
    ASSERT_TRUE(s.lastCloseCode);
    EXPECT_EQ(*s.lastCloseCode, 1001);
    EXPECT_EQ(s.lastCloseReason, "going away");
    ASSERT_TRUE(s.connectedForSeconds);
    EXPECT_DOUBLE_EQ(*s.connectedForSeconds, 4);
    // At 25 h the first reconnection is 24 h 49 min 58 s old and has dropped out, while the
    // second, at just under 23 h, still counts.
    EXPECT_EQ(l.snapshot(kT0 + 25h, 0).reconnectsLastDay, 1);
}

TEST(LinkMonitor, QueueHighWaterKeepsTheDeepest) {
    LinkMonitor l;
    l.queued(3);
    l.queued(9);
    l.queued(2);
    // The current depth is the figure passed to snapshot(), independent of the depths reported
    // through queued(), from which the high-water mark is kept.
    auto s = l.snapshot(kT0, 1);
    EXPECT_EQ(s.queueDepth, 1u);
    EXPECT_EQ(s.queueHighWater, 9u);
    EXPECT_FALSE(s.skewMs) << "no time-server figures before the first sample";
}

TEST(EventRing, KeepsTheLastHundredOldestFirst) {
    EventRing r;
    for (int i = 0; i < 130; ++i) r.add(WallTime{} + std::chrono::seconds(i), "error", "line " + std::to_string(i));
    auto list = r.list();
    ASSERT_EQ(list.size(), EventRing::kEvents);
    EXPECT_EQ(list.front().text, "line 30");
    EXPECT_EQ(list.back().text, "line 129");
}

TEST(CutUtf8, NeverSplitsACharacter) {
    EXPECT_EQ(cutUtf8("Stille Nacht", 6), "Stille");
    EXPECT_EQ(cutUtf8("Grüße", 3), "Gr");  // "ü" is two bytes: both or neither
    EXPECT_EQ(cutUtf8("Grüße", 4), "Grü");
    EXPECT_EQ(cutUtf8("short", 50), "short");
}

// One table row: `set` changes a snapshot that gives no warning by itself, and `want` is the
// single warning that must follow.
struct WarningCase {
    const char* name;
    std::function<void(Snapshot&)> set;
    std::string want;  // empty: no warning at all
};

TEST(Warnings, PlainWords) {
    const WarningCase cases[] = {
        {"all well", [](Snapshot&) {}, ""},
        {"stall while a song plays",
         [](Snapshot& s) {
             // The text names the song without its folder and extension, here from a Windows path,
             // and shows 4.2 s as 4 s.
             s.timecode.stalled = true;
             s.timecode.ageSeconds = 4.2;
             s.now.song = "C:\\Show\\Audio\\Jingle Bells.mp3";
         },
         "Timecode stopped 4 s ago while Jingle Bells is playing"},
        {"stall forgotten after a minute",
         [](Snapshot& s) {
             s.timecode.stalled = true;
             s.timecode.ageSeconds = 61;
         },
         ""},
        {"backward jump",
         [](Snapshot& s) {
             s.timecode.lastJumpAgeSeconds = 3;
             s.timecode.lastJumpSeconds = -12.04;
         },
         "Timecode jumped back 12.0 s, 3 s ago"},
        {"old jump", [](Snapshot& s) { s.timecode.lastJumpAgeSeconds = 61; }, ""},
        {"fast timecode", [](Snapshot& s) { s.timecode.rate = 1.05; },
         "Timecode runs at 1.050 times the speed of this computer's clock"},
        {"rate within tolerance", [](Snapshot& s) { s.timecode.rate = 1.01; }, ""},
        {"missing audio",
         [](Snapshot& s) {
             // This flag chooses the wording: "in this show" when it is set, "in the scheduled
             // shows" in the case below, where it is left unset.
             s.catalogue.currentShowOnly = true;
             s.catalogue.missingAudio = {"a.mp3", "b.mp3"};
         },
         "2 songs in this show have no audio file"},
        {"one unhashed song while no show plays", [](Snapshot& s) { s.catalogue.noHash = {"a.mp3"}; },
         "1 song in the scheduled shows has no media hash yet"},
        {"link down", [](Snapshot& s) { s.link.connected = false; }, "The cloud link is down"},
        {"link flapping", [](Snapshot& s) { s.link.reconnectsLastHour = 6; },
         "The cloud link dropped 6 times in the last hour"},
        {"low disk",
         [](Snapshot& s) {
             s.machine.volumes = {{"C:\\ProgramData\\Lumitrove", "C:", 300ull * 1024 * 1024},
                                  {"D:\\Audio", "D:", 50ull * 1024 * 1024 * 1024},
                                  {"C:\\Shows\\Audio", "C:", 300ull * 1024 * 1024}};
         },
         "Disk C: has 300 MB free"},  // once, though two folders are on it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A link that is up and a running timecode give no warning, as the "all well" row proves,
        // so a warning found below comes from the row's own change.
        Snapshot s;
        s.link.connected = true;
        s.timecode.heard = true;
        s.timecode.running = true;
        c.set(s);
        auto w = warningsFor(s);
        if (c.want.empty()) {
            EXPECT_TRUE(w.empty()) << (w.empty() ? "" : w.front());
        } else {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w.front(), c.want);
        }
    }
}

TEST(HealthSnapshot, PositionMovesWithTheClockUntilTheTimecodeStalls) {
    ManualClock clock(kT0);
    Health h(clock);
    Health::Sources sources;
    sources.show = [] { return std::string("Christmas"); };
    h.setSources(std::move(sources));
    EXPECT_EQ(h.snapshot().now.state, "waiting for timecode");

    h.songStarted("/audio/Jingle Bells.mp3", "abc", 120);
    h.timecode().record(clock.now(), 30.0, kFrame, 3);
    h.position(30.0, clock.now());
    // 50 ms is under the 100 ms stall limit, so the position is carried on from the last one
    // reported: 30.0 + 0.05.
    clock.advance(50ms);
    auto playing = h.snapshot();
    EXPECT_EQ(playing.now.state, "playing");
    ASSERT_TRUE(playing.now.position);
    EXPECT_NEAR(*playing.now.position, 30.05, 1e-6);

    clock.advance(2s);
    // The listener's silence stop: the player never said the song ended, so it still plays.
    h.songStopped(/*silence=*/true);
    auto stalled = h.snapshot();
    EXPECT_TRUE(stalled.timecode.stalled);
    EXPECT_NEAR(*stalled.now.position, 30.0, 1e-6) << "a stalled song stays where it was";
    EXPECT_EQ(stalled.warnings.front(), "Timecode stopped 2 s ago while Jingle Bells is playing");

    // Past this limit the snapshot stops showing the song, although no real stop has been reported
    // yet.
    clock.advance(kSongForgotten);
    EXPECT_EQ(h.snapshot().now.state, "waiting for timecode");
    EXPECT_TRUE(h.snapshot().now.song.empty());

    // The real stop still knows the song's name for its event, even though the snapshot had
    // already let the song go. The silence stop left an event of its own, so three are expected.
    h.songStopped();
    auto events = h.snapshot().events;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "song start");
    EXPECT_EQ(events[1].text, "Jingle Bells (timecode silent)");
    EXPECT_EQ(events[2].kind, "song stop");
    EXPECT_EQ(events[2].text, "Jingle Bells");
    EXPECT_EQ(h.snapshot().now.state, "waiting for timecode");
}

TEST(HealthJson, CarriesEveryPartAndNoNaN) {
    ManualClock clock(kT0);
    Health h(clock);
    h.event("error", "failed to parse show files: bad XML");
    auto j = toJson(h.snapshot());
    for (const char* key : {"nowPlaying", "timecode", "cloud", "catalogue", "machine", "events", "warnings"})
        EXPECT_TRUE(j.contains(key)) << key;
    // No packet was recorded, so there is no rate and the key holds null instead of being left
    // out; the interval list keeps its 60 entries all the same.
    EXPECT_TRUE(j["timecode"]["rate"].is_null());
    EXPECT_EQ(j["timecode"]["intervalsMs"].size(), 60u);
    EXPECT_EQ(j["events"][0]["text"], "failed to parse show files: bad XML");
    // Only the length is compared, which pins the form with milliseconds and a final Z but not the
    // time itself.
    EXPECT_EQ(j["takenAt"].get<std::string>().size(), std::string("2025-01-31T18:04:05.000Z").size());
    // The page parses this text; a NaN or infinity would make it invalid JSON.
    EXPECT_TRUE(nlohmann::json::parse(j.dump()).is_object());
}

}  // namespace
}  // namespace lumitrove::health

namespace lumitrove::health {
namespace {

TEST(ErrorTap, EveryErrorLineBecomesAnEventWhateverTheLevel) {
    ManualClock clock(kT0);
    Health h(clock);
    // The file's level is WARN: an INFO line is neither written nor noted.
    auto inner = std::make_shared<CaptureHandler>(Level::Warn);
    Logger log(std::make_shared<ErrorTap>(inner, h));
    log.info("Connected to WebSocket");
    log.error("WebSocket read error", "error", "websocket: close 1006");
    log.warn("Send queue is full, dropping message");
    // Of the three lines the inner handler drops the INFO one at its Warn level and takes the
    // other two. Only the error line becomes an event, with its key and value appended to the
    // message.
    auto events = h.events().list();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "error");
    EXPECT_EQ(events[0].text, "WebSocket read error error=websocket: close 1006");
    EXPECT_EQ(inner->lines().size(), 2u);
}

}  // namespace
}  // namespace lumitrove::health
