// The cloud link's pieces that need no peer: back-off, proxy choice, interface address, key text,
// media hashes and the catalogue, the skew statistics, and the dispatch of received messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>

#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/core/cloud/cloud_link.hpp"
#include "internal/core/runtime/executor.hpp"
#include "internal/platform/std_io.hpp"
#include "tests/core/cloud/test_support.hpp"

namespace lumitrove::cloud {
namespace {

using ::testing::ElementsAre;
using testing::waitUntil;
using namespace std::chrono_literals;

TEST(Backoff, DoublesFromOneSecondUpToFifteenPlusJitter) {
    struct Case {
        int attempt;
        int jitter;
        Duration want;
    };
    for (auto c : {Case{0, 0, 1s}, Case{1, 0, 2s}, Case{2, 999, 4999ms}, Case{3, 5, 8005ms}, Case{4, 0, 15s},
                   Case{5, 1, 15001ms}, Case{40, 999, 15999ms}, Case{1000, 0, 15s}}) {
        EXPECT_EQ(backoffDelay(c.attempt, c.jitter), c.want) << c.attempt;
    }
}

TEST(Proxy, ChosenFromTheEnvironmentUnlessExcluded) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string host;
        std::optional<std::string> want;  // "host:port"
    };
    std::vector<Case> cases = {
        {{}, "cloud.example", std::nullopt},
        {{{"HTTPS_PROXY", "http://proxy.lan:3128"}}, "cloud.example", "proxy.lan:3128"},
        {{{"https_proxy", "proxy.lan"}}, "cloud.example", "proxy.lan:80"},
        {{{"HTTPS_PROXY", "proxy.lan:8080"}, {"NO_PROXY", "other.example, .example"}}, "cloud.example", std::nullopt},
        {{{"HTTPS_PROXY", "proxy.lan:8080"}, {"no_proxy", "cloud.example"}}, "api.cloud.example", std::nullopt},
        {{{"HTTPS_PROXY", "proxy.lan:8080"}, {"NO_PROXY", "loud.example"}}, "cloud.example", "proxy.lan:8080"},
        {{{"HTTPS_PROXY", "proxy.lan:8080"}, {"NO_PROXY", "*"}}, "cloud.example", std::nullopt},
        {{{"HTTPS_PROXY", "proxy.lan:8080"}}, "localhost", std::nullopt},
        {{{"HTTPS_PROXY", "proxy.lan:8080"}}, "127.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto env = [&](const char* name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        auto got = proxyFor(c.host, "443", env);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.host;
        if (got) {
            EXPECT_EQ(got->host + ":" + got->port, *c.want);
        }
    }
    auto withUser = proxyFor("cloud.example", "443", [](const char* n) {
        return std::string(n) == "HTTPS_PROXY" ? "http://user:pw@proxy:1" : "";
    });
    ASSERT_TRUE(withUser);
    EXPECT_EQ(withUser->authorization, "Basic dXNlcjpwdw==");
}

TEST(InterfaceAddress, FirstIPv4InTheSystemsOrder) {
    std::vector<platform::NetworkInterface> list = {
        {"eth0", 2, true, false, {{"fe80::1", 64, false}, {"192.168.1.5", 24, true}, {"10.0.0.1", 8, true}}},
        {"tun0", 3, true, false, {{"::ffff:10.8.0.2", 128, false}}},
        {"v6only", 4, true, false, {{"2001:db8::1", 64, false}}},
    };
    EXPECT_EQ(*firstIPv4Address(list, "eth0"), "192.168.1.5");
    EXPECT_EQ(*firstIPv4Address(list, "tun0"), "10.8.0.2");
    EXPECT_EQ(firstIPv4Address(list, "v6only").error().message(), "no IPv4 address found for interface v6only");
    EXPECT_FALSE(firstIPv4Address(list, "wlan9"));
    EXPECT_EQ(*getIPv4Address("lo"), "127.0.0.1");
}

TEST(Keys, PemHeadersAndEmptyLinesAreDropped) {
    EXPECT_EQ(removePEMHeaders("-----BEGIN PUBLIC KEY-----\nMFkw\nEwYH\n\n-----END PUBLIC KEY-----\n"), "MFkwEwYH");
    EXPECT_EQ(removePEMHeaders(""), "");
    EXPECT_FALSE(getKeyFromCerts({}));
}

// The key and the signatures against values made by the openssl tool (tests/fixtures/cloud).
TEST(Keys, KeyAndSignatureMatchOpenSslsOwn) {
    const char* src = std::getenv("LUMITROVE_SOURCE_DIR");
    const auto dir = (src ? std::filesystem::path(src)
                          : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path()) /
                     "tests" / "fixtures" / "cloud";
    std::FILE* f = std::fopen((dir / "cloud-cert.pem").string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
    std::fclose(f);
    ASSERT_TRUE(cert);
    std::ifstream in(dir / "cloud-cert.key.b64");
    std::string expected;
    std::getline(in, expected);
    ASSERT_FALSE(expected.empty());

    auto key = getKeyFromCerts({cert});
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(*key, expected);
    struct Case {
        std::string message, signature;
    } cases[] = {
        {"aaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbblumitrove",
         "bf5d6a5e762cf6077d2fd325f80631b8cc23b7e6c99663c6ef37fa1e6d8a2ff9"},
        {"lumitrove", "4898fa9e038468576de0de586353054ff78091a281720fd3139272c9a9e1bed4"},
    };
    for (const auto& c : cases) EXPECT_EQ(SignCacheRequest(c.message, expected), c.signature) << c.message;
    // The word the cloud appends.
    EXPECT_EQ(kProductWord, "lumitrove");
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("lt-cloud-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    // Removed only once a derived fixture's runtime is gone: a file stream the sender still holds
    // keeps its file open until then, and Windows does not remove an open file.
    ~Files() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        EXPECT_FALSE(ec) << "left behind: " << dir.string() << ": " << ec.message();
    }
    std::filesystem::path write(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return dir / name;
    }
    std::filesystem::path dir;
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    Logger log{cap};
};

TEST_F(Files, MediaHashIsTheFirstTwelveBytesOfSha256) {
    EXPECT_EQ(calculateSHA256(write("abc", "abc"), log), "ba7816bf8f01cfea414140de");
    EXPECT_EQ(calculateSHA256(write("empty", ""), log), "e3b0c44298fc1c149afbf4c8");
    // Longer than one 32 KiB read.
    EXPECT_EQ(calculateSHA256(write("big", std::string(100000, 'a')), log), "6d1cf22d7cc09b085dfc25ee");
    EXPECT_EQ(calculateSHA256(dir / "missing.mp3", log), "");
    EXPECT_TRUE(cap->contains("ERROR Failed to open file to calculate hash File Path=" + (dir / "missing.mp3").string()));
}

TEST(MediaCatalogue, LookupsOverFullPathAndBaseName) {
    MediaCache cache;
    cache.replace({{"C:\\Shows\\Audio\\Song.mp3", "h1"}, {"Song.mp3", "h1"}, {"My.Song.mp3", "h2"}});
    EXPECT_EQ(cache.retrieveHash("Song.mp3"), "h1");
    EXPECT_EQ(cache.retrieveHash("song.mp3"), "");
    EXPECT_EQ(cache.getHashFromMediaFileNameIgnoreExten("Song.wav"), "h1");
    EXPECT_EQ(cache.getHashFromMediaFileNameIgnoreExten("My.Song"), "");
    EXPECT_EQ(cache.getHashFromMediaFileNameIgnoreExten("My.Song.ogg"), "h2");
    EXPECT_EQ(cache.getHashFromMediaFileNameIgnoreExten("Other.mp3"), "");
    EXPECT_EQ(cache.getMediaCacheSize(), 3u);

    EXPECT_EQ(getFileName("C:\\Shows\\Audio\\Song.mp3"), "Song.mp3");
    EXPECT_EQ(getFileName("/srv/a/Song.mp3"), "Song.mp3");
    EXPECT_EQ(getFileName("Song.mp3"), "Song.mp3");
    EXPECT_EQ(getFileName("C:\\Shows\\"), "");
}

TEST(MediaCatalogue, CacheUpdateListsEachHashOnceSignedInTheOrderSent) {
    // A published HMAC-SHA256 vector.
    EXPECT_EQ(SignCacheRequest("The quick brown fox jumps over the lazy dog", "key"),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");

    auto log = Logger::discard();
    MediaCache cache;
    cache.replace({{"C:\\A\\Song.mp3", "h1"}, {"Song.mp3", "h1"}});
    auto one = cache.buildCacheUpdate("k", log);
    EXPECT_EQ(one.MsgType, "cch");
    EXPECT_THAT(*one.Hashes, ElementsAre("h1"));

    cache.replace({{"a.mp3", "aaaa"}, {"b.mp3", "bbbb"}});
    auto ab = cache.buildCacheUpdate("k", log);
    cache.replace({{"a.mp3", "bbbb"}, {"b.mp3", "aaaa"}});
    auto ba = cache.buildCacheUpdate("k", log);
    EXPECT_THAT(*ab.Hashes, ElementsAre("aaaa", "bbbb"));
    EXPECT_THAT(*ba.Hashes, ElementsAre("bbbb", "aaaa"));
    EXPECT_EQ(ab.Signature, SignCacheRequest("aaaabbbblumitrove", "k"));
    EXPECT_EQ(ba.Signature, SignCacheRequest("bbbbaaaalumitrove", "k"));
    EXPECT_NE(ab.Signature, ba.Signature);

    cache.replace({});
    auto empty = cache.buildCacheUpdate("k", log);
    ASSERT_TRUE(empty.Hashes.has_value());
    EXPECT_TRUE(empty.Hashes->empty());
    EXPECT_EQ(marshal(empty)[1], 0xa4);  // "shas" is still written
}

TEST(ClockSkew, SkewFromOneExchange) {
    EXPECT_EQ(skewFromTimes(1'000'000'000, 1'040'000'000, 5'000'000'000), 3980);
    EXPECT_EQ(skewFromTimes(0, 0, -500'000), 0);
    EXPECT_EQ(skewFromTimes(0, 0, -1'500'000), -1);
}

TEST(ClockSkew, Statistics) {
    auto cap = std::make_shared<CaptureHandler>();
    Logger log(cap);
    std::vector<int64_t> window = {100, 101, 99, 100, 500, 100, 101, 99, 100, 100, 101, 100, 99, 100, 100};
    auto kept = removeOutliers(window);
    EXPECT_EQ(kept.size(), 14u);
    EXPECT_EQ(kept.back(), 101);
    EXPECT_EQ(average(kept), 100);
    EXPECT_EQ(average({-7, 0}), -4);
    EXPECT_EQ(average({}), 0);
    EXPECT_EQ(calculateJitter({1, 2, 3}, log), -1);
    EXPECT_TRUE(cap->contains("ERROR Not enough offsets to calculate jitter. Need at least 8."));
    EXPECT_DOUBLE_EQ(calculateJitter({0, 2, 0, 2, 0, 2, 0, 2, 0}, log), 2);
    EXPECT_EQ(findCorrespondingSkew({5, 6, 7}, {30, 10, 10}, log), 6);
    EXPECT_EQ(findCorrespondingSkew({5}, {}, log), 0);
    EXPECT_TRUE(cap->contains("ERROR Both slices must be non-empty and of the same length"));
    EXPECT_DOUBLE_EQ(stdDev({2, 4, 4, 4, 5, 5, 7, 9}), 2);
    EXPECT_TRUE(ValidateClockSkew({2, 4, 4, 4, 5, 5, 7, 9}, 9));
    EXPECT_FALSE(ValidateClockSkew({2, 4, 4, 4, 5, 5, 7, 9}, 9.01));

    SkewEstimator est(log);
    for (auto v : window) est.addSample(v, 1000);
    EXPECT_EQ(est.estimate().estimate, 100);
}

TEST(ClockSkew, WhatIsSent) {
    auto log = Logger::discard();
    {
        SkewEstimator est(log);
        EXPECT_FALSE(est.decide(0));
        EXPECT_FALSE(est.decide(1));
        EXPECT_FALSE(est.decide(-1));
    }
    {
        SkewEstimator est(log);
        std::vector<bool> sent;
        for (double e : {100.0, 100.0, 101.0, 102.0}) sent.push_back(est.decide(e));
        EXPECT_THAT(sent, ElementsAre(true, false, false, true));
    }
    {
        SkewEstimator est(log);
        for (int i = 0; i < 15; ++i) est.decide(100);
        EXPECT_FALSE(est.decide(105));  // outside a band of zero width
        EXPECT_EQ(est.lastSent(), 100);
        EXPECT_TRUE(est.decide(102));  // within the band the 105 widened
    }
    {
        // Fewer than 8 samples: the jitter error, and the filtered average.
        auto cap = std::make_shared<CaptureHandler>();
        SkewEstimator est{Logger(cap)};
        est.addSample(40, 1);
        est.addSample(42, 1);
        auto step = est.estimate();
        EXPECT_EQ(step.estimate, 41);
        EXPECT_TRUE(step.send);
        EXPECT_TRUE(cap->contains("Not enough offsets"));
    }
}

// A CloudLink that never reaches a peer: dispatch and file requests.
class FakeMedia : public MediaSource {
public:
    std::string FindFileByHash(const std::string& hash) override { return files.count(hash) ? files[hash] : ""; }
    void PopulateGlobalMediaCache() override {}
    std::map<std::string, std::string> files;
};

class LinkTest : public Files {
protected:
    void SetUp() override {
        Files::SetUp();
        CloudLinkOptions o;
        o.url = "wss://127.0.0.1:1/connector/";
        o.timeServerUrl = "wss://127.0.0.1:1/ws";
        o.jitter = [] { return 123; };
        o.sleep = [this](ContextPtr ctx, Duration d) { return recordSleep(std::move(ctx), d); };
        link = std::make_unique<CloudLink>(rt.executor(), rt.blocking(), rt.files().get_executor(),
                                           [this] { return std::pair<std::string, std::string>(token, itf); }, log,
                                           SystemClock::instance(), o);
    }
    void TearDown() override {
        link->closeWs();
        rt.stop();
        link.reset();
    }
    // Records each wait and returns at once, up to 41 waits; then waits for cancellation.
    asio::awaitable<bool> recordSleep(ContextPtr ctx, Duration d) {
        size_t n;
        {
            std::lock_guard g(mu);
            sleeps.push_back(d);
            n = sleeps.size();
        }
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (n >= 41 && !ctx->cancelled()) {
            t.expires_after(1ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return !ctx->cancelled();
    }
    size_t sleepCount() {
        std::lock_guard g(mu);
        return sleeps.size();
    }

    std::string token = "t";
    std::string itf;
    std::mutex mu;
    std::vector<Duration> sleeps;
    std::unique_ptr<CloudLink> link;
    Runtime rt{2, 2};
};

TEST_F(LinkTest, FailedAttemptsBackOffWithTheCounter) {
    link->openWs();
    ASSERT_TRUE(waitUntil([&] { return sleepCount() >= 41; }, 60s));
    std::lock_guard g(mu);
    std::vector<Duration> first(sleeps.begin(), sleeps.begin() + 6);
    EXPECT_THAT(first, ElementsAre(1123ms, 2123ms, 4123ms, 8123ms, 15123ms, 15123ms));
    EXPECT_EQ(sleeps[40], 15123ms);
    EXPECT_TRUE(cap->contains("WARN Failed to connect to WebSocket Error=dial tcp 127.0.0.1:1: "));
    EXPECT_TRUE(cap->contains("INFO Reconnecting in=1.123s"));
}

TEST_F(LinkTest, OpenTwiceAndCloseTwice) {
    token = "";
    link->openWs();
    ASSERT_TRUE(waitUntil([&] { return cap->contains("Cannot start WebSocket without token"); }));
    link->openWs();
    EXPECT_TRUE(cap->contains("WARN WebSocket is already open"));
    link->closeWs();
    link->closeWs();
    EXPECT_TRUE(cap->contains("DEBUG closeWs called, but WebSocket is already closed."));
    EXPECT_EQ(cap->count("INFO WebSocket connection closed successfully. keepWsClosed=true"), 1u);
}

TEST_F(LinkTest, ADisconnectOrdersWaitIsKeptWithinWhatATimerCanHold) {
    token = "";  // no connection attempts, so every recorded wait is a reconnect timer's
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double seconds;
        Duration wait;
    } cases[] = {
        {30.25, 30250ms}, {0, 0ms}, {-5, 0ms}, {nan, 0ms}, {-inf, 0ms}, {inf, kLongestAway}, {1e300, kLongestAway},
        {9.3e9, kLongestAway},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        size_t before = sleepCount();
        link->handleDisconnect("maintenance", c.seconds);
        ASSERT_TRUE(waitUntil([&] { return sleepCount() > before; }));
        {
            std::lock_guard g(mu);
            EXPECT_EQ(sleeps[before], c.wait);
        }
        // The recorded wait returns at once: the timer fires and reopens before the next order.
        ASSERT_TRUE(waitUntil([&] { return !link->reconnectPending() && !link->keepWsClosed(); }));
    }
}

TEST_F(LinkTest, UnknownInterfaceFallsBackToTheDefault) {
    itf = "no-such-itf0";
    link->openWs();
    ASSERT_TRUE(waitUntil([&] { return sleepCount() >= 1; }));
    EXPECT_TRUE(cap->contains("WARN Unable to find IPv4 IP address for interface, using default interface interface=no-such-itf0"));
    link->closeWs();
    cap->clear();
    itf = "Default";
    link->openWs();
    ASSERT_TRUE(waitUntil([&] { return cap->contains("Attempting to connect"); }));
    EXPECT_FALSE(cap->contains("Unable to find IPv4"));
}

TEST_F(LinkTest, ReceivedMessagesAreDispatchedOnWhatWasDecoded) {
    struct Case {
        uint8_t type;
        Bytes payload;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases = {
        {2, {1, 2}, {"ERROR Recived binary file message type type=2 "}},
        {9, {}, {"ERROR Recived unknown message type type=9 "}},
        // "t" = "req", then a "sha" that is not text: the request goes on with an empty hash.
        {1,
         {0x82, 0xa1, 0x74, 0xa3, 0x72, 0x65, 0x71, 0xa3, 0x73, 0x68, 0x61, 0x05},
         {"ERROR Error unmarshelling message error=Hash: found int where str was expected "
          "payload=[130 161 116 163 114 101 113 163 115 104 97 5] ",
          "ERROR Got request for blank hash "}},
        // The other order stops before "t".
        {1,
         {0x82, 0xa3, 0x73, 0x68, 0x61, 0x05, 0xa1, 0x74, 0xa3, 0x72, 0x65, 0x71},
         {"ERROR Error unmarshelling message error=Hash: found int where str was expected "
          "payload=[130 163 115 104 97 5 161 116 163 114 101 113] ",
          "ERROR Unknown message type type= msg={[]   0  0 0   } "}},
        {1, {0x81, 0xa1, 0x74, 0xa2, 0x7a, 0x7a}, {"ERROR Unknown message type type=zz msg={[]  zz 0  0 0   } "}},
    };
    for (const auto& c : cases) {
        cap->clear();
        link->handleWsMessage(c.type, c.payload);
        EXPECT_EQ(cap->lines(), c.lines);
    }
}

TEST_F(LinkTest, FileRequests) {
    link->handleReqFile("h");
    EXPECT_TRUE(cap->contains("WARN LOR integration not initialized, cannot handle file request hash=h"));
    FakeMedia media;
    link->setMediaSource(&media);
    link->handleReqFile("h");
    EXPECT_TRUE(cap->contains("WARN File requested by server not found hash=h"));
    media.files["h"] = (dir / "gone.mp3").string();
    link->handleReqFile("h");
    EXPECT_TRUE(cap->contains("ERROR Error opening media file Error=open " + (dir / "gone.mp3").string()));
    media.files["h"] = write("ten.mp3", std::string(10485760, 'x')).string();
    link->handleReqFile("h");
    EXPECT_TRUE(cap->contains("INFO Starting file stream hash=h path=" + media.files["h"] +
                              " size_bytes=10485760 size_mb=10 "));
    // A name outside ASCII, given as UTF-8 like every path the connector holds.
    const std::string utf8Name = "Noël – Überraschung.lms";
    std::ofstream(dir / platform::pathFromUtf8(utf8Name), std::ios::binary) << "abc";
    media.files["n"] = platform::pathToUtf8(dir) + static_cast<char>(std::filesystem::path::preferred_separator) + utf8Name;
    link->handleReqFile("n");
    EXPECT_TRUE(cap->contains("INFO Starting file stream hash=n path=" + media.files["n"] + " size_bytes=3 size_mb=0 "));
    link->setMediaSource(nullptr);
}

TEST_F(LinkTest, SkewUpdateIsQueued) {
    link->sendSkewUpdate(3.25);
    EXPECT_TRUE(cap->contains("DEBUG Sending websocket skew update skew=3.250ms"));
    EXPECT_FALSE(cap->contains("Failed to update server sync"));
    link->populateMediaCache("k");
    EXPECT_TRUE(cap->contains("DEBUG LOR integration not initialized, skipping media cache population"));
}

// A skew update that finds the queue full says so, with the queue's own error.
TEST_F(LinkTest, SkewUpdateIntoAFullQueueIsReported) {
    // The sender is held inside one item's end, so nothing drains the queue behind it.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    SendItem hold;
    hold.run = [](MessageWriter&) -> asio::awaitable<Status> { co_return ok(); };
    hold.onEnd = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    ASSERT_FALSE(link->EnqueueSendFunc("held", std::move(hold)));
    entered.get_future().wait();
    for (int i = 0; i < 5000 && !link->sendWsMessage(1, {0x90}); ++i) {
    }
    ASSERT_TRUE(link->sendWsMessage(1, {0x90}));  // the queue is full now

    link->sendSkewUpdate(1.5);
    EXPECT_TRUE(cap->contains("DEBUG Failed to update server sync Error=send queue is full"));
    release.set_value();
}

}  // namespace
}  // namespace lumitrove::cloud
