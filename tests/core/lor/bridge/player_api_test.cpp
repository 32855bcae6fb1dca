#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "internal/core/lor/player_api.hpp"

using namespace lumitrove;
using namespace lumitrove::lor;
using namespace std::chrono_literals;

TEST(PlayerStatusDecode, CaseInsensitiveKeysStrictTypes) {
    auto ok = decodePlayerStatus(R"({"PLAYERMODE":"live","IsPlaying":true,"position":12.5,"unknown":[1,{"x":2}],
        "cueList":[{"isPlaying":true,"title":"Song","cue":{"timeCode":"0:03:00","repeatTimes":2},
                    "duration":"0:02:00","mediaFilepath":"C:\\Audio\\b.mp3",
                    "playItem":{"startTime":"2025-01-31T18:04:05-05:00","errorText":null}}]})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->PlayerMode, "live");
    EXPECT_TRUE(ok->IsPlaying);
    EXPECT_EQ(ok->Position, 12.5);
    EXPECT_FALSE(ok->ActiveShow);
    ASSERT_EQ(ok->CueList.size(), 1u);
    EXPECT_EQ(ok->CueList[0].Cue->TimeCode, "0:03:00");
    EXPECT_EQ(ok->CueList[0].Cue->RepeatTimes, 2);
    EXPECT_EQ(ok->CueList[0].MediaFilepath, "C:\\Audio\\b.mp3");
    EXPECT_FALSE(ok->CueList[0].PlayItem->ErrorText);

    const char* bad[] = {
        R"({"playerMode":5})",
        R"({"isPlaying":"yes"})",
        R"({"cueList":{}})",
        R"({"cueList":[{"number":1.5}]})",
        R"({"cueList":[{"playItem":{"startTime":"yesterday"}}]})",
        R"({"activeShow":"Christmas"})",
        R"([1,2])",
        R"({"playerMode":"show")",
    };
    for (const char* b : bad) EXPECT_FALSE(decodePlayerStatus(b)) << b;
}

TEST(Backoff, GrowsToTheMaximumAndResetsOnSuccess) {
    ExponentialBackoff b;
    std::vector<long> seen;
    for (int i = 0; i < 7; ++i) {
        b.RecordFailure();
        seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.current()).count());
    }
    EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
    b.RecordSuccess();
    EXPECT_EQ(b.current(), 1s);
    EXPECT_EQ(b.attempts(), 0);
}

namespace {

// A scripted LOR: each try takes the next answer; pauses advance the fake clock.
struct FakeLor {
    ManualClock clock;
    std::deque<Result<HttpAnswer>> answers;
    int requests = 0;
    std::vector<std::chrono::nanoseconds> pauses;
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();

    LORAPIClient client() {
        return LORAPIClient(
            "localhost:8001", Logger(cap), clock,
            [this](const std::string& url, std::chrono::nanoseconds, size_t, ContextPtr) -> Result<HttpAnswer> {
                EXPECT_EQ(url, "http://localhost:8001/v1/player/status");
                ++requests;
                auto a = answers.front();
                answers.pop_front();
                return a;
            },
            [this](std::chrono::nanoseconds d, ContextPtr) {
                pauses.push_back(d);
                clock.advance(d);
                return true;
            });
    }
};

Result<HttpAnswer> status(int code, std::string body = "{}") { return HttpAnswer{code, std::move(body)}; }
Result<HttpAnswer> refused() { return Error("dial tcp 127.0.0.1:8001: connect: connection refused"); }
Result<HttpAnswer> cutShort(int code) { return HttpAnswer{code, "{\"player", Error("read body: end of stream")}; }

}  // namespace

TEST(PlayerApi, RateLimitAfterAnAnsweredCall) {
    FakeLor lor;
    auto c = lor.client();
    lor.answers = {status(200, R"({"playerMode":"show"})")};
    ASSERT_TRUE(c.GetPlayerStatus(Context::background()));
    EXPECT_TRUE(lor.cap->contains("DEBUG LOR API response playerMode=show isPlaying=false position=0 activeShow=none "));
    lor.clock.advance(500ms);
    auto second = c.GetPlayerStatus(Context::background());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "rate limited: too frequent API calls");
    EXPECT_EQ(lor.requests, 1);
}

TEST(PlayerApi, RetriesStatusesAndErrors) {
    struct Case {
        std::vector<Result<HttpAnswer>> answers;
        const char* error;  // nullptr: success
        std::vector<long> pausesMs;
    } cases[] = {
        {{refused(), status(200)}, nullptr, {1000}},
        {{status(503), status(503), status(503)}, "unexpected HTTP status: 503", {1000, 2000}},
        {{status(500), status(500), status(500)}, "LOR player API internal error", {1000, 2000}},
        {{status(404)}, "LOR player API endpoint not found (is LOR running?)", {}},
        {{status(401)}, "LOR player API authentication failed", {}},
        {{refused(), refused(), refused()},
         "HTTP request failed after retries: dial tcp 127.0.0.1:8001: connect: connection refused",
         {1000, 2000}},
        {{status(200, "{not json")}, "failed to parse JSON response: invalid JSON", {}},
        // An answer whose body broke off is an answer: no retry, and the read error is named.
        {{cutShort(200)}, "failed to read response body: read body: end of stream", {}},
        {{cutShort(503), cutShort(503), status(404)}, "LOR player API endpoint not found (is LOR running?)", {1000, 2000}},
    };
    for (auto& c : cases) {
        FakeLor lor;
        auto client = lor.client();
        lor.answers.assign(c.answers.begin(), c.answers.end());
        auto r = client.GetPlayerStatus(Context::background());
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            EXPECT_TRUE(r);
            EXPECT_EQ(client.backoff().attempts(), 0);
        }
        std::vector<long> ms;
        for (auto p : lor.pauses) ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(p).count());
        EXPECT_EQ(ms, c.pausesMs) << (c.error ? c.error : "ok");
    }
}

TEST(PlayerApi, ABodyThatBreaksOffStillCountsAsAnAnsweredCall) {
    FakeLor lor;
    auto client = lor.client();
    lor.answers = {cutShort(200)};
    ASSERT_FALSE(client.GetPlayerStatus(Context::background()));
    lor.clock.advance(500ms);
    auto second = client.GetPlayerStatus(Context::background());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "rate limited: too frequent API calls");
    EXPECT_EQ(lor.requests, 1);
}

namespace {

// A loopback peer that answers each connection with the given bytes and then holds it open
// (hold) or closes it.
class RawPeer {
public:
    RawPeer(std::string reply, bool hold) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, reply = std::move(reply), hold] {
            boost::system::error_code ec;
            auto sock = acceptor_.accept(ec);
            if (ec) return;
            char buf[4096];
            sock.read_some(boost::asio::buffer(buf), ec);  // the request
            boost::asio::write(sock, boost::asio::buffer(reply), ec);
            if (hold) {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return done_; });
            }
        });
    }
    ~RawPeer() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/player/status";
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

}  // namespace

TEST(PlayerApiTransport, ABrokenBodyKeepsTheStatusAndTheReadError) {
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"playerMode\"", false);
    auto answer = beastHttpGetter()(peer.url(), 5s, LORAPIClient::kMaxBody, Context::background());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{\"playerMode\"");
    ASSERT_TRUE(answer->bodyError);
}

TEST(PlayerApiTransport, TheEndOfTheContextEndsARequestInFlight) {
    RawPeer peer("", true);  // accepts, reads the request, never answers
    auto ctx = Context::background();
    std::thread stopper([ctx] {
        std::this_thread::sleep_for(200ms);
        ctx->cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto answer = beastHttpGetter()(peer.url(), 5s, LORAPIClient::kMaxBody, ctx);
    auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Get \"" + peer.url() + "\": context canceled");
    EXPECT_LT(took, 2s);
}

TEST(PlayerApi, PausesGrowAcrossCallsAndTheRetryLineNamesThem) {
    FakeLor lor;
    auto client = lor.client();
    lor.answers = {refused(), refused(), refused(), refused(), refused(), refused()};
    EXPECT_FALSE(client.GetPlayerStatus(Context::background()));
    EXPECT_FALSE(client.GetPlayerStatus(Context::background()));  // transport failures set no lastCall
    std::vector<long> secs;
    for (auto p : lor.pauses) secs.push_back(std::chrono::duration_cast<std::chrono::seconds>(p).count());
    EXPECT_EQ(secs, (std::vector<long>{1, 2, 4, 8}));
    EXPECT_TRUE(lor.cap->contains("DEBUG Retrying LOR API call attempt=2 delay=1s "));
}

TEST(PlayerApi, DeadlineDuringThePauseReturnsTheContextError) {
    FakeLor lor;
    auto client = lor.client();
    lor.answers = {refused(), refused(), status(200)};
    auto deadline = lor.clock.now() + 3s;
    auto r = client.GetPlayerStatus(Context::background(), deadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
    EXPECT_EQ(lor.requests, 2);
}
