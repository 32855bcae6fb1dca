// The cloud link against the stand-in cloud over loopback TLS.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/core/cloud/clock_skew.hpp"
#include "internal/core/cloud/cloud_link.hpp"
#include "internal/core/cloud/codec.hpp"
#include "internal/core/runtime/executor.hpp"
#include "tests/core/cloud/standin_process.hpp"
#include "tests/core/cloud/test_support.hpp"
#include "tests/support/late_scheduler.hpp"

namespace lumitrove::cloud {
namespace {

using lumitrove::testing::LateScheduler;
using testing::FakeTime;
using testing::StandIn;
using testing::waitUntil;
using json = nlohmann::json;
using namespace std::chrono_literals;

class DirMedia : public MediaSource {
public:
    explicit DirMedia(MediaCache& cache) : cache_(cache) {}
    std::string FindFileByHash(const std::string& hash) override {
        std::lock_guard g(mu_);
        return files_.count(hash) ? files_[hash] : "";
    }
    void PopulateGlobalMediaCache() override {
        std::lock_guard g(mu_);
        MediaTable t;
        for (const auto& [hash, path] : files_) {
            t[path] = hash;
            t[getFileName(path)] = hash;
        }
        cache_.replace(std::move(t));
    }
    void add(const std::string& hash, const std::string& path) {
        std::lock_guard g(mu_);
        files_[hash] = path;
    }

private:
    MediaCache& cache_;
    std::mutex mu_;
    std::map<std::string, std::string> files_;
};

class LinkIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        state = std::filesystem::temp_directory_path() / ("lt-standin-" + std::to_string(::getpid()));
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(state); }

    void SetUp() override {
        dir = state / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& l : cap->lines()) std::fprintf(stderr, "  log: %s\n", l.c_str());
        if (link) link->closeWs();
        rt.stop();
        link.reset();
        media.reset();
    }

    void startStandIn(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--state", (state / "certs").string(), "--token", "good-token"};
        args.insert(args.end(), extra.begin(), extra.end());
        cloud = std::make_unique<StandIn>(args);
        ::setenv("SSL_CERT_FILE", cloud->caPath().c_str(), 1);
    }

    void makeLink(CloudLinkOptions o = {}) {
        o.url = cloud->connectorUrl();
        o.timeServerUrl = cloud->timeUrl();
        if (!o.jitter) o.jitter = [] { return 0; };
        link = std::make_unique<CloudLink>(rt.executor(), rt.blocking(), rt.files().get_executor(),
                                           [this] {
                                               std::lock_guard g(tokenMu);
                                               return std::pair<std::string, std::string>(token, "");
                                           },
                                           log, SystemClock::instance(), o);
        media = std::make_unique<DirMedia>(link->mediaCache());
        link->setMediaSource(media.get());
    }

    std::string file(const std::string& name, size_t size) {
        auto p = dir / name;
        std::ofstream out(p, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
        return p.string();
    }

    bool connectedOnce() { return cloud->waitEvent("connected").has_value() && waitUntil([&] { return link->connected(); }); }

    static inline std::filesystem::path state;
    std::filesystem::path dir;
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    Logger log{cap};
    std::mutex tokenMu;
    std::string token = "good-token";
    std::unique_ptr<StandIn> cloud;
    std::unique_ptr<CloudLink> link;
    std::unique_ptr<DirMedia> media;
    FakeTime time;  // outlives the link's tasks, which TearDown ends
    Runtime rt{2, 2};
};

TEST_F(LinkIntegration, ConnectsAnnouncesTheSignedCatalogueAndStreamsRequestedFiles) {
    startStandIn();
    makeLink();
    auto song = file("Song.mp3", 300000);
    auto empty = file("Empty.mp3", 0);
    auto songHash = calculateSHA256(song, log);
    auto emptyHash = calculateSHA256(empty, log);
    media->add(songHash, song);
    media->add(emptyHash, empty);

    link->initWs();
    ASSERT_TRUE(connectedOnce());
    auto cch = cloud->waitMessage("cch");
    ASSERT_TRUE(cch);
    EXPECT_TRUE((*cch)["signatureValid"].get<bool>());
    EXPECT_EQ((*cch)["shas"].size(), 2u);
    EXPECT_EQ(link->mediaCache().getMediaCacheSize(), 4u);
    EXPECT_TRUE(cap->contains("INFO Sending cache update size_bytes="));

    cloud->send("req " + songHash);
    auto f = cloud->waitEvent("file");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["bytes"], 300001);
    EXPECT_EQ((*f)["hash"], songHash);

    cloud->send("req " + emptyHash);
    f = cloud->waitEvent("file");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["bytes"], 1);

    // Queued messages follow in order.
    ClientMessage pos;
    pos.MsgType = "pos";
    pos.Hash = songHash;
    pos.Position = 12.5;
    pos.Timestamp = 1500.25;
    ASSERT_FALSE(link->sendWsMessage(1, marshal(pos)));
    auto p = cloud->waitMessage("pos");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["p"], 12.5);
    EXPECT_EQ((*p)["sha"], songHash);
    // The optional send is dropped while the sender still holds the connection; it gets through
    // once the connection is idle.
    std::optional<json> optional;
    for (int i = 0; i < 50 && !optional; ++i) {
        ASSERT_FALSE(link->sendOptionalWsMessage(1, marshal(pos), {}));
        optional = cloud->waitMessage("pos", 100ms);
    }
    EXPECT_TRUE(optional);
}

TEST_F(LinkIntegration, AWrongTokenStopsReconnection) {
    startStandIn();
    token = "bad-token";
    makeLink();
    link->initWs();
    ASSERT_TRUE(cloud->waitEvent("rejected"));
    ASSERT_TRUE(waitUntil([&] { return link->keepWsClosed(); }));
    EXPECT_TRUE(cap->contains(
        "ERROR Authentication failed while trying to connect to websocket, stopping reconnect attempts "
        "Server response=invalid token "));
    std::this_thread::sleep_for(1500ms);  // longer than the first back-off
    EXPECT_EQ(cloud->countEvent("rejected"), 1u);

    // Saving a token reconnects.
    {
        std::lock_guard g(tokenMu);
        token = "good-token";
    }
    link->onTokenChanged();
    EXPECT_TRUE(connectedOnce());
}

TEST_F(LinkIntegration, DisconnectOrderKeepsTheLinkClosedUntilItsTimer) {
    startStandIn();
    CloudLinkOptions o;
    o.sleep = time.fn();
    makeLink(o);
    link->initWs();
    ASSERT_TRUE(connectedOnce());

    cloud->send("dis maintenance 30");
    ASSERT_TRUE(waitUntil([&] { return link->keepWsClosed() && link->reconnectPending(); }));
    EXPECT_TRUE(cap->contains("WARN Received disconnect message from server reason=maintenance duration_seconds=30 "));
    EXPECT_TRUE(cloud->waitEvent("disconnected"));
    EXPECT_FALSE(link->connected());

    // A second order does not extend the first.
    link->handleDisconnect("again", 100);
    ASSERT_TRUE(waitUntil([&] {
        auto r = time.requested();
        return std::count(r.begin(), r.end(), Duration(30s)) == 1;
    }));
    time.clock.advance(29s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cloud->countEvent("connected"), 1u);
    time.clock.advance(1s);
    ASSERT_TRUE(connectedOnce());
    EXPECT_FALSE(link->reconnectPending());

    // Saving a token while away reconnects at once and forgets the timer.
    cloud->send("dis later 30");
    ASSERT_TRUE(waitUntil([&] { return link->keepWsClosed() && link->reconnectPending(); }));
    link->onTokenChanged();
    EXPECT_FALSE(link->reconnectPending());
    ASSERT_TRUE(connectedOnce());
}

TEST_F(LinkIntegration, NormalCloseReconnectsAtOnce) {
    startStandIn();
    // With the fake time a back-off wait would never end: the reconnection must not wait.
    CloudLinkOptions o;
    o.sleep = time.fn();
    makeLink(o);
    link->initWs();
    ASSERT_TRUE(connectedOnce());
    cloud->send("close 1000");
    ASSERT_TRUE(cloud->waitEvent("connected"));
    EXPECT_TRUE(cap->contains("INFO WebSocket closed normally error=websocket: close 1000"));
    EXPECT_TRUE(cap->contains("INFO WebSocket connection closed, attempting to reconnect. was_connected=true"));
    EXPECT_FALSE(cap->contains("Reconnecting in="));
}

TEST_F(LinkIntegration, SurvivesTheCloudBeingKilledAndRestarted) {
    startStandIn();
    makeLink();
    link->initWs();
    ASSERT_TRUE(connectedOnce());
    cloud->kill();
    ASSERT_TRUE(waitUntil([&] { return cap->contains("Reconnecting in="); }));
    cloud->restart();
    ASSERT_TRUE(cloud->waitEvent("connected", 20s));
    EXPECT_TRUE(waitUntil([&] { return link->connected(); }));
    EXPECT_TRUE(cap->contains("WARN Failed to connect to WebSocket Error="));
}

TEST_F(LinkIntegration, ASilentPeerCountsAsBroken) {
    startStandIn();
    CloudLinkOptions o;
    o.timings.keepaliveInterval = 50ms;
    o.timings.silenceLimit = 400ms;
    makeLink(o);
    link->initWs();
    ASSERT_TRUE(connectedOnce());
    // Pings keep an answering peer alive well past the limit.
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(cap->contains("silent"));
    cloud->pause();
    ASSERT_TRUE(waitUntil([&] { return cap->contains("ERROR WebSocket connection silent, treating it as broken"); }));
    EXPECT_TRUE(waitUntil([&] { return cap->contains("WebSocket connection closed, attempting to reconnect."); }));
    cloud->resume();
    ASSERT_TRUE(cloud->waitEvent("connected"));
    EXPECT_TRUE(waitUntil([&] { return link->connected(); }));
}

TEST_F(LinkIntegration, ALatePingEndsOnlyTheKeepaliveAndTheFileStreamGoesOn) {
    startStandIn();
    CloudLinkOptions o;
    o.timings.keepaliveInterval = 50ms;
    o.timings.pingDeadline = 100ms;
    makeLink(o);
    // Larger than loopback's socket buffers, so the stream stalls while the cloud does not read.
    auto song = file("Big.mp3", 48 << 20);
    auto hash = calculateSHA256(song, log);
    media->add(hash, song);
    link->initWs();
    ASSERT_TRUE(connectedOnce());
    ASSERT_TRUE(cloud->waitMessage("cch"));

    cloud->pause();
    link->handleReqFile(hash);
    ASSERT_TRUE(waitUntil([&] { return cap->contains("ERROR WebSocket ping failed error=ping: i/o timeout"); }));
    cloud->resume();
    auto f = cloud->waitEvent("file", 30s);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["bytes"], (48 << 20) + 1);
    EXPECT_TRUE(link->connected());
    EXPECT_FALSE(cap->contains("WebSocket connection closed, attempting to reconnect."));
}

TEST_F(LinkIntegration, AnUnansweredCloseFrameFailsAtItsDeadline) {
    // closeWs finds the connection already cleared by the connect loop, so the close frame is
    // exercised on a connection of its own.
    startStandIn();
    DialOptions opts;
    opts.url = cloud->connectorUrl();
    opts.token = "good-token";
    auto dialed = asio::co_spawn(rt.executor(), dialWs(rt.executor(), makeClientTlsContext(), opts, SystemClock::instance()),
                                 asio::use_future)
                      .get();
    ASSERT_TRUE(dialed.conn) << (dialed.error ? dialed.error->message() : "");
    ASSERT_TRUE(cloud->waitEvent("connected"));
    cloud->pause();  // the close frame is never answered
    auto started = std::chrono::steady_clock::now();
    auto out = asio::co_spawn(dialed.conn->executor(), dialed.conn->closeGracefully(200ms), asio::use_future).get();
    auto took = std::chrono::steady_clock::now() - started;
    cloud->resume();
    ASSERT_TRUE(out.frame);
    EXPECT_FALSE(out.network);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
}

TEST_F(LinkIntegration, BadInputIsLoggedAndTheConnectionStays) {
    startStandIn();
    makeLink();
    link->initWs();
    ASSERT_TRUE(connectedOnce());
    cloud->send("raw 07");
    cloud->send("raw 02aa");
    cloud->send("text hello");
    cloud->send("raw");
    cloud->send("raw 01ff");
    cloud->send("raw 01" + std::string(2 * 2000000, 'a'));  // larger than the cloud ever sends
    ASSERT_TRUE(waitUntil([&] { return cap->contains("Error unmarshelling message"); }));
    EXPECT_TRUE(cap->contains("ERROR Recived unknown message type type=7"));
    EXPECT_TRUE(cap->contains("ERROR Recived binary file message type type=2"));
    EXPECT_TRUE(waitUntil([&] { return cap->contains("DEBUG Unexpected text message type"); }));
    EXPECT_TRUE(cap->contains("DEBUG Received empty binary message"));
    // The over-large message ends that connection; the link comes back.
    ASSERT_TRUE(cloud->waitEvent("connected"));
    EXPECT_TRUE(waitUntil([&] { return link->connected(); }));
}

TEST_F(LinkIntegration, ReportsTheMeasuredSkew) {
    // The stand-in's clock is this machine's monotonic clock plus 5 s, so the skew against the
    // process clock is the process start time plus 5000 ms.
    startStandIn({"--clock", "monotonic", "--clock-offset-ms", "5000"});
    makeLink();
    PlainLogger plain(-1);
    link->initWs();
    ASSERT_TRUE(connectedOnce());
    link->initQuic(plain);
    auto skw = cloud->waitMessage("skw", 20s);
    ASSERT_TRUE(skw);
    double expected =
        std::chrono::duration<double, std::milli>(processStartTime().time_since_epoch()).count() + 5000;
    EXPECT_NEAR((*skw)["s"].get<double>(), expected, 5);
    EXPECT_NEAR(link->latestSkew(), expected, 5);
}

TEST_F(LinkIntegration, ASilentTimeServerIsDroppedAndRedialledRoundAfterRound) {
    // Every fourth unanswered query closes the connection and dials again. That close once
    // released the old connection one time too many and freed it while it was still in use.
    startStandIn();
    cloud->send("time off");
    ASSERT_TRUE(cloud->waitEvent("fault"));
    auto plainFile = dir / "plain.txt";
    int fd = ::open(plainFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    PlainLogger plain(fd);
    std::atomic<bool> stop{false};
    WebsocketClient::Options o;
    o.url = cloud->timeUrl();
    o.queryTimeout = 100ms;
    o.sleep = [&stop](Duration) -> asio::awaitable<bool> { co_return !stop.load(); };
    WebsocketClient client(rt.executor(), log, plain, o, nullptr);
    auto done = asio::co_spawn(rt.executor(), client.monitorClockSkew(), asio::use_future);
    auto redials = [&] {
        std::ifstream in(plainFile);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find("Connected to WebSocket server") != std::string::npos;
        return n - 1;  // the first is the initial dial
    };
    EXPECT_TRUE(waitUntil([&] { return redials() >= 4; }, 30s)) << redials() << " redials";
    stop = true;
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    ::close(fd);
}

TEST_F(LinkIntegration, AHandshakeDeadlineThatFiresAfterTheDialLeavesTheConnectionAlone) {
    startStandIn();
    LateScheduler late;
    DialOptions d;
    d.url = cloud->connectorUrl();
    d.token = "good-token";
    d.deadlines = &late;
    std::promise<DialOutcome> dialed;
    asio::co_spawn(rt.executor(), dialWs(rt.executor(), makeClientTlsContext(), d, SystemClock::instance()),
                   [&](std::exception_ptr, DialOutcome out) { dialed.set_value(std::move(out)); });
    auto out = dialed.get_future().get();
    ASSERT_TRUE(out.conn) << (out.error ? out.error->message() : "");
    ASSERT_TRUE(cloud->waitEvent("connected"));

    late.fireAll();  // the handshake finished just as the deadline passed
    ClientMessage m;
    m.MsgType = "cmd";
    m.Hash = "0123456789abcdef01234567";
    m.Command = "start";
    Bytes wire{static_cast<uint8_t>(WireType::Message)};
    auto body = marshal(m);
    wire.insert(wire.end(), body.begin(), body.end());
    std::promise<Status> written;
    asio::co_spawn(out.conn->executor(), out.conn->write(wire),
                   [&](std::exception_ptr, Status st) { written.set_value(st); });
    auto st = written.get_future().get();
    EXPECT_FALSE(st) << st->message();
    EXPECT_TRUE(cloud->waitMessage("cmd"));
    out.conn->closeNetwork();
}

// A catalogue source whose refill waits until the test lets it go: a slow post-connect task.
class HeldMedia : public MediaSource {
public:
    std::string FindFileByHash(const std::string&) override { return ""; }
    void PopulateGlobalMediaCache() override {
        std::unique_lock g(mu_);
        ++refills_;
        cv_.notify_all();
        cv_.wait(g, [&] { return released_; });
    }
    bool waitRefill() {
        std::unique_lock g(mu_);
        return cv_.wait_for(g, 10s, [&] { return refills_ > 0; });
    }
    void release() {
        std::lock_guard g(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int refills_ = 0;
    bool released_ = false;
};

TEST_F(LinkIntegration, TwoClosesRightAfterAConnectDoNotHangTheBlockingPool) {
    // Both blocking threads close the link as soon as it connects ("dis" twice, or "dis" and a
    // token save), while the post-connect task has only just been queued.
    startStandIn();
    makeLink();
    auto seen = std::make_shared<std::atomic<bool>>(false);  // by either thread: both then close
    std::vector<std::future<void>> closed;
    for (int i = 0; i < 2; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        closed.push_back(done->get_future());
        asio::post(rt.blocking(), [this, seen, done] {
            waitUntil([&] {
                if (link->connected()) *seen = true;
                return seen->load();
            }, 20s);
            link->closeWs();
            done->set_value();
        });
    }
    link->initWs();
    for (auto& c : closed) ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(link->connected());
}

TEST_F(LinkIntegration, AnOpenDuringACloseWaitsForItInsteadOfBeingLost) {
    // The cloud's reconnect timer fires while a close still waits for a slow post-connect task:
    // the reopen must follow the close, not be refused as "already open" and leave the link shut.
    startStandIn();
    makeLink();
    HeldMedia held;
    link->setMediaSource(&held);
    link->initWs();
    ASSERT_TRUE(connectedOnce());
    ASSERT_TRUE(held.waitRefill());
    std::thread closer([&] { link->closeWs(); });
    ASSERT_TRUE(waitUntil([&] { return link->keepWsClosed(); }));
    std::thread opener([&] { link->openWs(); });
    std::this_thread::sleep_for(200ms);  // the open has come in while the close waits
    held.release();
    closer.join();
    opener.join();
    EXPECT_FALSE(cap->contains("WebSocket is already open"));
    EXPECT_TRUE(cloud->waitEvent("connected"));
    EXPECT_TRUE(waitUntil([&] { return link->connected(); }));
    link->closeWs();
    link->setMediaSource(media.get());
}

}  // namespace
}  // namespace lumitrove::cloud
