// The LOR bridge at work on a small temporary installation: timecode to start/pos/stop messages,
// show-state transitions from player statuses, and next-song preloads, with time driven by tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <boost/asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "internal/core/cloud/codec.hpp"
#include "internal/core/lor/integration.hpp"
#include "tests/support/lor_bridge_fakes.hpp"

using namespace lumitrove;
using namespace lumitrove::lor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using lumitrove::testing::FakeSender;
using lumitrove::testing::sequenceXml;

namespace {

// Show "Christmas": one entry playing A (0-180 s), B (180-380 s) and C (400-460 s).
struct Installation {
    Installation() {
        root = fs::temp_directory_path() / ("lt-lor-int-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(root / "common");
        fs::create_directories(root / "sequences");
        fs::create_directories(root / "audio");
        std::ofstream(root / "common/ShowScheduleSettings.json")
            << R"({"Shows":[{"Id":"1","IsActive":true,"Name":"Christmas","Filepath":"Christmas.lss"}]})";
        std::ofstream(root / "sequences/Christmas.lss")
            << "(1,(1,1,0,0,Finale.loredit,(A.loredit,B.loredit,C.loredit),T,F,F,(PT0S,PT3M,PT6M40S),PT10M))";
        std::ofstream(root / "sequences/A.loredit") << sequenceXml("A.wav", 18000);
        std::ofstream(root / "sequences/B.loredit") << sequenceXml("B.wav", 20000);
        std::ofstream(root / "sequences/C.loredit") << sequenceXml("C.wav", 6000);
        std::ofstream(root / "sequences/Finale.loredit") << sequenceXml("", 1000);
        for (const char* n : {"A", "B", "C"}) std::ofstream(root / "audio" / (std::string(n) + ".wav")) << "audio " << n;
    }
    ~Installation() { fs::remove_all(root); }
    std::string audio(const char* n) const { return (root / "audio" / (std::string(n) + ".wav")).string(); }

    static inline int counter = 0;
    fs::path root;
};

struct Bridge {
    Installation inst;
    Runtime rt{1, 1};
    ManualScheduler sched;
    FakeSender sender;
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    std::unique_ptr<LORIntegration> lor;
    std::unordered_map<std::string, std::string> published;

    explicit Bridge(std::function<bool(const std::string&)> cached = {}, FileHasher hasher = {}) {
        LORDeps d = lumitrove::testing::fakeLorDeps(rt, sched, Logger(cap), sender);
        if (hasher) d.hasher = std::move(hasher);
        d.replaceCatalogue = [this](std::unordered_map<std::string, std::string> m) { published = std::move(m); };
        LORPaths p{(inst.root / "common").string(), (inst.root / "audio").string(), (inst.root / "sequences").string()};
        lor = std::make_unique<LORIntegration>(LORConfig{}, p, std::move(d));
        EXPECT_FALSE(lor->Start()) << ::testing::PrintToString(cap->lines());
        if (cached) {
            for (const char* n : {"A", "B", "C"})
                if (!cached(n)) lor->mediaCache().remove(inst.audio(n));
        }
    }
    ~Bridge() { lor->Stop(); }

    void show(const std::string& activeShow) {
        LORPlayerStatus s;
        s.PlayerMode = "show";
        s.ActiveShow = LORActiveShow{activeShow, ""};
        lor->handleShowStateTransition(s);
    }
    void at(double seconds, int type = 3) {
        TimecodeEvent tc;
        int whole = static_cast<int>(seconds);
        tc.Hours = static_cast<uint8_t>(whole / 3600);
        tc.Minutes = static_cast<uint8_t>((whole / 60) % 60);
        tc.Seconds = static_cast<uint8_t>(whole % 60);
        tc.Frames = static_cast<uint8_t>((seconds - whole) * 30 + 0.5);
        tc.Type = static_cast<uint8_t>(type);
        lor->handleTimecodeEvent(tc);
    }
    // Waits until the tasks posted so far (the preload arming, file work) have run: each pool has
    // one thread.
    void drain() {
        for (auto ex : {rt.executor(), boost::asio::any_io_executor(rt.files().get_executor())}) {
            std::promise<void> p;
            boost::asio::post(ex, [&] { p.set_value(); });
            p.get_future().wait();
        }
    }
    void advance(std::chrono::nanoseconds d) {
        sched.advance(d);
        drain();
    }
};

std::vector<std::string> kinds(const std::vector<cloud::ClientMessage>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m.MsgType + (m.Command.empty() ? "" : ":" + m.Command));
    return out;
}

}  // namespace

TEST(LorSync, StartThenPositionsEveryHalfSecondThenStop) {
    Bridge b;
    b.show("Christmas.lss");
    EXPECT_TRUE(b.cap->contains("INFO LOR show started show=Christmas mode=show "));
    for (int i = 0; i < 12; ++i) {
        b.at(10 + i * 0.1);
        b.sched.manualClock().advance(100ms);
    }
    auto msgs = b.sender.take();
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"cmd:start", "pos", "pos", "pos"}));
    EXPECT_EQ(msgs[0].Hash, "hash-A");
    EXPECT_NEAR(msgs[1].Position, 10.0, 1e-9);
    EXPECT_NEAR(msgs[2].Position, 10.5, 1e-6);
    EXPECT_NEAR(msgs[3].Position, 11.0, 1e-6);
    EXPECT_GT(msgs[1].Timestamp, 0);
    EXPECT_EQ(b.lor->getLORCurrentSequence(), "A.loredit");

    b.lor->handleTimecodeStop();
    msgs = b.sender.take();
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"cmd:Stop"}));
    EXPECT_EQ(msgs[0].Hash, "hash-A");
    EXPECT_EQ(b.lor->getLORCurrentSequence(), "");
    // A second stop has nothing to stop; the same song afterwards starts afresh.
    b.lor->handleTimecodeStop();
    b.at(12);
    EXPECT_EQ(kinds(b.sender.take()), (std::vector<std::string>{"cmd:start", "pos"}));
}

TEST(LorSync, BackwardReadingsAndRefusedQueue) {
    Bridge b;
    b.show("Christmas");
    b.at(20);
    b.sender.take();
    b.sched.manualClock().advance(600ms);
    b.at(18.5);  // 1.5 s behind: dropped however long ago the last one was
    EXPECT_TRUE(b.sender.take().empty());
    b.at(19.2);  // 0.8 s behind and 500 ms passed: sent
    EXPECT_EQ(kinds(b.sender.take()), std::vector<std::string>{"pos"});
    // A refused message leaves the state, so the next reading is tried again at once.
    b.sched.manualClock().advance(600ms);
    b.sender.refuse = true;
    b.at(20);
    b.sender.refuse = false;
    b.sched.manualClock().advance(10ms);
    b.at(20.1);
    EXPECT_EQ(kinds(b.sender.take()), std::vector<std::string>{"pos"});
}

TEST(LorSync, OverlapIsLoggedOnceAndSendsNothing) {
    Bridge b;
    b.show("Christmas");
    b.at(90);
    b.sender.take();
    const std::string overlap = "ERROR TRUE OVERLAP DETECTED - Multiple sequences contain this timecode timecode=00:03:00:00 "
                                "show=Christmas conflictCount=2 matchingSequences=[A.loredit (0.0-180.0) B.loredit (180.0-380.0)] ";
    b.sched.manualClock().advance(1s);
    b.at(180);
    b.sched.manualClock().advance(1s);
    b.at(180);
    EXPECT_TRUE(b.sender.take().empty());
    EXPECT_EQ(b.cap->count(overlap), 1u) << ::testing::PrintToString(b.cap->lines());
    b.at(181);
    auto msgs = b.sender.take();
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"cmd:start", "pos"}));
    EXPECT_EQ(msgs[0].Hash, "hash-B");
    EXPECT_NEAR(msgs[1].Position, 1.0, 1e-9);
    EXPECT_TRUE(b.cap->contains("INFO Conflict resolved - single sequence match found previousConflictCount=2 "));
    // Between sequences nothing is sent; an unknown show is no show.
    b.at(390);
    EXPECT_TRUE(b.sender.take().empty());
    b.show("Easter.lss");
    EXPECT_TRUE(b.cap->contains("INFO LOR show stopped previousShow=Christmas "));
    b.at(100);
    EXPECT_TRUE(b.sender.take().empty());
}

TEST(LorSync, ACacheMissIsHashedOffTheTimecodePath) {
    // Hashing A blocks until the test lets it finish; the readings meanwhile must not wait for it.
    std::promise<void> hashMayFinish;
    auto gate = hashMayFinish.get_future().share();
    std::atomic<bool> gated{false};
    Bridge b([](const std::string& n) { return n != std::string("A"); },
             [gate, &gated](const std::string& p) {
                 if (gated && std::filesystem::path(p).stem() == "A") gate.wait_for(3s);
                 return std::filesystem::exists(p) ? "hash-" + std::filesystem::path(p).stem().string() : "";
             });
    gated = true;
    b.show("Christmas");
    b.at(10);
    b.at(10.1);
    EXPECT_TRUE(b.sender.take().empty());
    hashMayFinish.set_value();
    b.drain();
    b.sched.manualClock().advance(100ms);
    b.at(10.2);
    auto msgs = b.sender.take();
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"cmd:start", "pos"}));
    EXPECT_EQ(msgs[0].Hash, "hash-A");
    EXPECT_FALSE(b.cap->contains("Failed to get hash"));
}

TEST(LorSync, LiveModePicksTheCoveringOrNearestCue) {
    Bridge b;
    LORPlayerStatus s;
    s.PlayerMode = "live";
    CueListItem first, second;
    first.Title = "First";
    first.Cue = CueInfo{};
    first.Cue->TimeCode = "0:00:00";
    first.Duration = "0:03:00";
    first.MediaFilepath = b.inst.audio("A");
    second.Title = "Second";
    second.Cue = CueInfo{};
    second.Cue->TimeCode = "0:03:00";
    second.Duration = "0:02:00";
    second.MediaFilepath = b.inst.audio("B");
    s.CueList = {first, second};
    b.lor->handleShowStateTransition(s);
    EXPECT_TRUE(b.cap->contains("INFO LOR show started show=Live Mode mode=live "));
    b.at(190);
    auto msgs = b.sender.take();
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"cmd:start", "pos"}));
    EXPECT_EQ(msgs[1].Hash, "hash-B");
    EXPECT_NEAR(msgs[1].Position, 10, 1e-9);
    EXPECT_EQ(b.lor->getLORCurrentSequence(), "Second");
    b.sched.manualClock().advance(1s);
    b.at(400);  // after both: the nearer end is the second cue's
    msgs = b.sender.take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NEAR(msgs[0].Position, 220, 1e-9);
    // A second live status only replaces the cue list.
    b.cap->clear();
    b.lor->handleShowStateTransition(s);
    EXPECT_FALSE(b.cap->contains("LOR show started"));
    EXPECT_TRUE(b.cap->contains("DEBUG Updated live mode cue list playerMode=live cueCount=2 hasPlayingCue=false "));
}

TEST(LorPreload, NextSongWrapsAroundToTheFirstCachedFile) {
    Bridge b([](const std::string& n) { return n != std::string("B"); });
    b.show("Christmas");
    b.at(410);  // C plays
    EXPECT_EQ(kinds(b.sender.take()), (std::vector<std::string>{"cmd:start", "pos"}));
    b.drain();  // the cache sweep and the preload
    b.advance(10s);
    auto msgs = b.sender.take();
    ASSERT_EQ(kinds(msgs), std::vector<std::string>{"nxt"});
    EXPECT_EQ(*msgs[0].Hashes, std::vector<std::string>{"hash-A"});
}

TEST(LorPreload, ASongChangeWithinTheDelayReplacesThePendingPreload) {
    Bridge b;
    b.show("Christmas");
    b.at(10);  // A
    b.drain();
    b.advance(5s);
    b.at(200);  // B, 5 s later
    b.drain();
    b.sender.take();
    b.advance(6s);
    EXPECT_TRUE(b.sender.take().empty());  // A's preload was cancelled
    b.advance(4s);
    auto msgs = b.sender.take();
    ASSERT_EQ(kinds(msgs), std::vector<std::string>{"nxt"});
    EXPECT_EQ(*msgs[0].Hashes, std::vector<std::string>{"hash-C"});
    // A stop cancels a pending preload.
    b.at(410);
    b.drain();
    b.lor->handleTimecodeStop();
    b.sender.take();
    b.advance(11s);
    EXPECT_TRUE(b.sender.take().empty());
}

TEST(LorIntegration, CatalogueAndFileLookupComeFromTheMediaCache) {
    Bridge b;
    EXPECT_EQ(b.lor->FindFileByHash("hash-C"), b.inst.audio("C"));
    EXPECT_EQ(b.lor->FindFileByHash("nope"), "");
    EXPECT_TRUE(b.cap->contains("INFO LOR integration started successfully showCount=1 audioMappings=3 "));
    b.lor->PopulateGlobalMediaCache();
    EXPECT_EQ(b.published.size(), 6u);
    EXPECT_EQ(b.published["A.wav"], "hash-A");
    EXPECT_EQ(b.published[b.inst.audio("B")], "hash-B");
    EXPECT_TRUE(b.cap->contains("INFO Global media cache populated from LOR files_count=3 "));
    // After Stop nothing is found and the published catalogue is empty.
    b.lor->Stop();
    EXPECT_EQ(b.lor->FindFileByHash("hash-C"), "");
    b.lor->PopulateGlobalMediaCache();
    EXPECT_TRUE(b.published.empty());
}

// Runs a hook just before the cache sweep re-arms its timer: the moment a Stop can slip in.
class ReArmHook final : public Scheduler {
public:
    explicit ReArmHook(ManualScheduler& inner) : inner_(inner) {}
    std::shared_ptr<TimerHandle> after(std::chrono::nanoseconds d, std::function<void()> action) override {
        std::function<void()> hook;
        if (d == MediaCache::kCleanupPeriod && ++arms_ == 2) hook = beforeReArm;
        if (hook) hook();
        return inner_.after(d, std::move(action));
    }
    const Clock& clock() const override { return inner_.clock(); }
    std::function<void()> beforeReArm;

private:
    ManualScheduler& inner_;
    std::atomic<int> arms_{0};
};

TEST(LorIntegration, AStopWhileTheCacheSweepReArmsLeavesNoTimerBehind) {
    Installation inst;
    Runtime rt{1, 1};
    ManualScheduler manual;
    ReArmHook sched(manual);
    FakeSender sender;
    LORPaths p{(inst.root / "common").string(), (inst.root / "audio").string(), (inst.root / "sequences").string()};
    auto lor = std::make_unique<LORIntegration>(
        LORConfig{}, p, lumitrove::testing::fakeLorDeps(rt, sched, Logger::discard(), sender));
    ASSERT_FALSE(lor->Start());
    std::thread stopper;
    std::promise<void> reArmed;
    sched.beforeReArm = [&] {
        std::promise<void> stopped;
        auto done = stopped.get_future();
        stopper = std::thread([&, s = std::move(stopped)]() mutable {
            lor->Stop();
            s.set_value();
        });
        done.wait_for(300ms);  // a Stop that can finish here lands between the check and the arming
        reArmed.set_value();
    };
    manual.advance(MediaCache::kCleanupPeriod);
    reArmed.get_future().wait();
    stopper.join();
    EXPECT_EQ(manual.pending(), 0u) << "a cleanup timer outlives Stop";
}
