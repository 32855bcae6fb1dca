#include "internal/core/xschedule/osc_listener.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <new>

#include "internal/core/runtime/executor.hpp"
#include "internal/core/runtime/task.hpp"
#include "tests/core/fpp/bridge_fakes.hpp"
#include "tests/support/late_scheduler.hpp"
#include "tests/support/process.hpp"

namespace lumitrove::xschedule {
namespace {

using namespace std::chrono_literals;
using testing::FakeMedia;
using testing::FakeSender;
using testing::SentMessage;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kSong = "cccccccccccccccccccccccc";

OscPacket message(std::string address, std::vector<OscArgument> args) {
    return OscPacket{OscMessage{std::move(address), std::move(args)}};
}

// "cmd Start a.mp3-hash" style summaries keep the expected sequences readable.
std::vector<std::string> summary(const std::vector<SentMessage>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) {
        const auto& m = s.msg;
        if (m.MsgType == "cmd") out.push_back("cmd " + m.Command + " " + m.Hash.substr(0, 1));
        else if (m.MsgType == "pos") out.push_back("pos " + m.Hash.substr(0, 1) + " " + formatGoFloat(m.Position) + " @" + formatGoFloat(m.Timestamp));
        else if (m.MsgType == "nxt") out.push_back("nxt " + (m.Hashes && !m.Hashes->empty() ? m.Hashes->front().substr(0, 1) : ""));
        else out.push_back(m.MsgType);
    }
    return out;
}

class OscListenerTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    ManualScheduler sched;
    ManualClock& clock = sched.manualClock();
    SteadyTime start_ = clock.now();
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    Logger log{cap};
    FakeSender sender;
    FakeMedia media{{{"a.mp3", kA}, {"b.mp3", kB}, {"song.mp3", kSong}}};
    NextSongSlot next;

    OscDeps deps() {
        OscDeps d;
        d.io = io.get_executor();
        d.log = log;
        d.sender = &sender;
        d.media = &media;
        d.scheduler = &sched;
        d.nextSong = &next;
        d.clock = &clock;
        d.processStart = start_;
        return d;
    }
    std::shared_ptr<OscListener> l = OscListener::create(deps());

    // Elapsed time on the test clock, as the listener stamps receipts.
    double nowMs() const { return std::chrono::duration<double, std::milli>(clock.now() - start_).count(); }

    void play(const std::string& address, float elapsed) { l->handleOscMessage(message(address, {elapsed}), nowMs()); }
};

TEST_F(OscListenerTest, FirstMessageSendsStartThenPosition) {
    play("C:\\Show\\Audio\\song.mp3", 1.5f);
    EXPECT_EQ(summary(sender.sent()), (std::vector<std::string>{"cmd Start c", "pos c 1.5 @0"}));
    EXPECT_EQ(l->currentFile(), "song.mp3");
    EXPECT_FALSE(sender.sent()[1].msg.Hash.empty());
    EXPECT_TRUE(sender.sent()[1].optional);
    EXPECT_FALSE(sender.sent()[0].optional);
    // Slashes or backslashes: the same song, so no new Start.
    play("/Show/Audio/song.mp3", 1.6f);
    EXPECT_EQ(sender.sent().size(), 2u);
}

TEST_F(OscListenerTest, SongChangeSendsStopThenStartThenOnePosition) {
    play("/a.mp3", 10.0f);
    sched.advance(100ms);
    sender.clear();
    play("/b.mp3", 0.25f);
    EXPECT_EQ(summary(sender.sent()), (std::vector<std::string>{"cmd Stop a", "cmd Start b", "pos b 0.25 @100"}));
    EXPECT_EQ(l->currentFile(), "b.mp3");
}

TEST_F(OscListenerTest, TickerRepeatsTheLatestPositionEvery500ms) {
    for (int i = 0; i < 20; ++i) {
        play("/song.mp3", static_cast<float>(i) * 0.1f);
        sched.advance(100ms);
    }
    auto f = [](int i) { return formatGoFloat(static_cast<double>(static_cast<float>(i) * 0.1f)); };
    // Each tick carries the latest message's elapsed seconds and receipt time (one tick earlier).
    EXPECT_EQ(summary(sender.sent()), (std::vector<std::string>{
                                          "cmd Start c", "pos c 0 @0",
                                          "pos c " + f(4) + " @400", "pos c " + f(9) + " @900",
                                          "pos c " + f(14) + " @1400", "pos c " + f(19) + " @1900"}));
}

TEST_F(OscListenerTest, SilenceOf500msSendsOneStop) {
    play("/song.mp3", 3.0f);
    sched.advance(499ms);
    sender.clear();
    sched.advance(1ms);
    EXPECT_EQ(summary(sender.sent()), (std::vector<std::string>{"pos c 3 @0", "cmd Stop c"}));
    EXPECT_EQ(l->currentFile(), "");
    sched.advance(5s);  // ticker gone, nothing more
    EXPECT_EQ(sender.sent().size(), 2u);
    sender.clear();
    play("/song.mp3", 4.0f);  // the same file again is a new song
    EXPECT_EQ(summary(sender.sent()), (std::vector<std::string>{"cmd Start c", "pos c 4 @5500"}));
}

TEST_F(OscListenerTest, FirstIdleExpiryOnlyLogs) {
    auto ctx = Context::background();
    OscDeps d = deps();
    d.port = 0;
    auto listener = OscListener::create(d);
    spawnTask(io.get_executor(), "osc", log, listener->start(ctx));
    io.run_for(50ms);
    sched.advance(500ms);
    EXPECT_TRUE(cap->contains("DEBUG Short idle timeout reached, but no song to stop, stop already in progress, or switching "));
    EXPECT_TRUE(sender.sent().empty());
    ctx->cancel();
    io.run_for(50ms);
}

TEST_F(OscListenerTest, MalformedMessagesAreLoggedAndDoNotCountAsActivity) {
    play("/song.mp3", 1.0f);
    sched.advance(400ms);
    sender.clear();
    cap->clear();
    l->handleOscMessage(message("/song.mp3", {1.0f, 2.0f}), nowMs());
    l->handleOscMessage(message("/song.mp3", {}), nowMs());
    l->handleOscMessage(message("/song.mp3", {1.0}), nowMs());
    l->handleOscMessage(message("/song.mp3", {int32_t(1)}), nowMs());
    l->handleOscMessage(OscPacket{OscBundle{1, {message("/b.mp3", {1.0f})}}}, nowMs());
    // Not a position: NaN and the infinities are refused like a wrong type, whatever the file.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()})
        l->handleOscMessage(message("/b.mp3", {bad}), nowMs());
    EXPECT_EQ(cap->lines(), (std::vector<std::string>{
                                "ERROR Argument length should be 1 ",
                                "ERROR Argument length should be 1 ",
                                "ERROR Expected float32 argument for elapsed seconds ",
                                "ERROR Expected float32 argument for elapsed seconds ",
                                "INFO Got unknown OSC message type ",
                                "ERROR Expected float32 argument for elapsed seconds value=NaN ",
                                "ERROR Expected float32 argument for elapsed seconds value=+Inf ",
                                "ERROR Expected float32 argument for elapsed seconds value=-Inf ",
                            }));
    sched.advance(100ms);  // 500 ms after the last good message: the tick, then the Stop
    EXPECT_EQ(summary(sender.sent()), (std::vector<std::string>{"pos c 1 @0", "cmd Stop c"}));
}

TEST_F(OscListenerTest, UncataloguedSongIsFollowedButNothingIsSent) {
    play("/unknown.mp3", 1.0f);
    sched.advance(500ms);
    EXPECT_TRUE(sender.sent().empty());
    EXPECT_EQ(l->currentFile(), "");
    EXPECT_TRUE(cap->contains("WARN Got cmd message for media file not in cache. Dropping message. media file=unknown.mp3 command=Start "));
    EXPECT_TRUE(cap->contains("WARN Got sync message for media file not in cache. Dropping message. media file=unknown.mp3 "));
    EXPECT_TRUE(cap->contains("WARN Got cmd message for media file not in cache. Dropping message. media file=unknown.mp3 command=Stop "));
}

TEST_F(OscListenerTest, ANewSongWithinTenSecondsCancelsThePreviousPreload) {
    next.set("b.mp3");
    play("/a.mp3", 1.0f);
    sched.advance(3s);
    play("/song.mp3", 1.0f);
    sender.clear();
    sched.advance(9999ms);  // 12.999 s: the first preload would have run at 10 s
    for (const auto& m : sender.sent()) EXPECT_NE(m.msg.MsgType, "nxt");
    sender.clear();
    sched.advance(1ms);
    EXPECT_EQ(summary(sender.sent()), (std::vector<std::string>{"nxt b"}));
    EXPECT_TRUE(cap->contains("INFO Preloading next song Media File=b.mp3 "));
}

TEST_F(OscListenerTest, APreloadThatBeganAsItsExecutorWentAwayTouchesNothingOfIt) {
    lumitrove::testing::LateScheduler late;
    OscDeps d = deps();
    d.scheduler = &late;
    next.set("b.mp3");
    alignas(PreloadExecutor) unsigned char storage[sizeof(PreloadExecutor)];
    auto* executor = new (storage) PreloadExecutor(d);
    executor->Execute();
    executor->~PreloadExecutor();
    std::memset(storage, 0xA5, sizeof storage);  // what the freed memory may hold by the time it runs
    late.fireAll();
    EXPECT_TRUE(sender.sent().empty());
}

// The scheduler may keep a stopped preload's action until time moves on, or for good; what the
// executor was given must not live on through it.
TEST_F(OscListenerTest, AnExecutorThatGoesAwayWithAPreloadPendingLetsGoOfItsLogger) {
    auto handler = std::make_shared<CaptureHandler>();
    std::weak_ptr<CaptureHandler> watch = handler;
    {
        OscDeps d = deps();
        d.log = Logger(std::move(handler));
        next.set("b.mp3");
        PreloadExecutor executor(d);
        executor.Execute();
        executor.Execute();  // the first one stopped, the second pending
    }
    EXPECT_TRUE(watch.expired());
    sched.advance(PreloadExecutor::kDelay);
    EXPECT_TRUE(sender.sent().empty());
}

TEST_F(OscListenerTest, SendFailuresAreLogged) {
    sender.queueError = Error("send queue is full");
    sender.optionalError = Error("connection busy");
    play("/song.mp3", 1.0f);
    EXPECT_TRUE(cap->contains("ERROR Failed to send command message Error=send queue is full "));
    EXPECT_TRUE(cap->contains("ERROR Failed to send position message Error=connection busy "));
}

// Real OSC from liblo's oscsend over loopback UDP.
class OscOverUdpTest : public OscListenerTest {
protected:
    Runtime rt{1, 1};
    ContextPtr ctx = Context::background();
    void TearDown() override {
        ctx->cancel();
        rt.stop();
    }
    std::shared_ptr<OscListener> startOn(uint16_t port) {
        OscDeps d = deps();
        d.io = rt.executor();
        d.port = port;
        auto listener = OscListener::create(d);
        spawnTask(rt.executor(), "osc", log, listener->start(ctx));
        return listener;
    }
};

void oscsend(uint16_t port, std::vector<std::string> args) {
    args.insert(args.begin(), {"127.0.0.1", std::to_string(port)});
    testing::Process p("/usr/bin/oscsend", args, {});
    ASSERT_EQ(p.wait(), 0);
}

TEST_F(OscOverUdpTest, OscsendDrivesASongChange) {
    if (!std::filesystem::exists("/usr/bin/oscsend")) GTEST_SKIP() << "liblo-tools is not installed";
    auto listener = startOn(0);
    for (int i = 0; i < 500 && listener->boundPort() == 0; ++i) std::this_thread::sleep_for(5ms);
    uint16_t port = listener->boundPort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(cap->contains("INFO Starting OSC server address=127.0.0.1:0 "));

    oscsend(port, {"/C:\\Show\\Audio\\a.mp3", "f", "1.5"});
    ASSERT_EQ(sender.waitFor(2).size(), 2u);
    oscsend(port, {"/C:\\Show\\Audio\\a.mp3", "i", "2"});  // wrong type: logged only
    oscsend(port, {"/Show/b.mp3", "f", "0.5"});
    auto sent = sender.waitFor(5);
    EXPECT_EQ(summary(sent), (std::vector<std::string>{"cmd Start a", "pos a 1.5 @0", "cmd Stop a", "cmd Start b",
                                                       "pos b 0.5 @0"}));
    EXPECT_TRUE(cap->contains("ERROR Expected float32 argument for elapsed seconds "));
    EXPECT_EQ(listener->currentFile(), "b.mp3");
}

TEST_F(OscOverUdpTest, GarbageAndBundlesDoNotStopTheServer) {
    auto listener = startOn(0);
    for (int i = 0; i < 500 && listener->boundPort() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(listener->boundPort(), 0);
    boost::asio::io_context ioc;
    boost::asio::ip::udp::socket s(ioc, boost::asio::ip::udp::v4());
    boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), listener->boundPort());
    std::string garbage = "\x01\x02garbage";
    s.send_to(boost::asio::buffer(garbage), to);
    auto bundle = encodeOscPacket(OscPacket{OscBundle{1, {message("/a.mp3", {1.0f})}}});
    s.send_to(boost::asio::buffer(bundle), to);
    auto good = encodeOscPacket(message("/a.mp3", {2.0f}));
    s.send_to(boost::asio::buffer(good), to);
    ASSERT_EQ(sender.waitFor(2).size(), 2u);
    EXPECT_TRUE(cap->contains("DEBUG Failed to decode OSC packet error="));
    EXPECT_TRUE(cap->contains("INFO Got unknown OSC message type "));
}

TEST_F(OscOverUdpTest, PortInUseIsReported) {
    boost::asio::io_context ioc;
    boost::asio::ip::udp::socket holder(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto listener = startOn(holder.local_endpoint().port());
    for (int i = 0; i < 500 && !cap->contains("Failed to start OSC server"); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(cap->contains("ERROR Failed to start OSC server error="));
    EXPECT_EQ(listener->boundPort(), 0);
}

}  // namespace
}  // namespace lumitrove::xschedule
