#include <gtest/gtest.h>

#include <deque>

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
