#pragma once
// LOR's player-status API: what LOR is playing. One call at a time, at most one answered call a
// second, three tries with a growing pause kept across calls.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::lor {

struct CueInfo {
    std::string ID, Name;
    bool IsActive = false;
    std::string Notes;
    bool LightsOffAtEnd = false;
    int64_t RepeatTimes = 0;
    std::string TimeCode;
    bool AutoFollow = false;
};

struct PlayItemInfo {
    std::string ID, ItemID, Name;
    bool HasMediaFile = false;
    std::string MediaFilename, SequenceSource;
    std::string StartTime;  // RFC 3339, checked when decoded
    std::string Duration, PlayedDuration, RemainingDuration;
    bool HasError = false;
    std::optional<std::string> ErrorText;
};

struct CueListItem {
    bool IsPlaying = false;
    std::string Title;
    std::optional<CueInfo> Cue;
    std::string Duration;
    int64_t Number = 0;
    std::optional<PlayItemInfo> PlayItem;
    std::string SequenceFilepath, MediaFilepath;
    bool SequenceFileExists = false;
    bool HasMediaError = false;
};

struct LORActiveShow {
    std::string Name, Filepath;
};

struct LORPlayerStatus {
    std::string PlayerMode;
    std::optional<LORActiveShow> ActiveShow;
    std::vector<CueListItem> CueList;
    bool IsPlaying = false;
    double Position = 0;
    double Duration = 0;
};

// Keys match without regard to case; a wrong JSON type or a bad "startTime" fails the decode.
Result<LORPlayerStatus> decodePlayerStatus(std::string_view json);

class ExponentialBackoff {
public:
    using duration = std::chrono::nanoseconds;
    ExponentialBackoff(duration initial = std::chrono::seconds(1), duration maximum = std::chrono::seconds(30),
                       double multiplier = 2)
        : initial_(initial), maximum_(maximum), multiplier_(multiplier), current_(initial) {}
    void RecordFailure();
    void RecordSuccess();
    duration current() const { return current_; }
    int attempts() const { return attempts_; }

private:
    duration initial_, maximum_;
    double multiplier_;
    duration current_;
    int attempts_ = 0;
};

// One HTTP exchange: the status and body, or a transport error. An answer whose body could not
// be read whole carries what arrived and the read error.
struct HttpAnswer {
    int status = 0;
    std::string body;
    Status bodyError;
};
// (url, headers, overall time-out, body limit, ctx) -> answer or transport error; the end of ctx
// ends the exchange.
using HttpGetter = std::function<Result<HttpAnswer>(const std::string& url, std::chrono::nanoseconds timeout,
                                                    size_t maxBody, ContextPtr ctx)>;
// Waits d; false when ctx ended first.
using Pause = std::function<bool(std::chrono::nanoseconds d, ContextPtr ctx)>;

class LORAPIClient {
public:
    static constexpr auto kRequestTimeout = std::chrono::seconds(5);
    static constexpr size_t kMaxBody = 1048576;

    LORAPIClient(std::string endpoint, Logger log, const Clock& clock, HttpGetter get, Pause pause);

    // ctx bounds the whole call, pauses included; deadline is when ctx is due to end (if it has one).
    Result<LORPlayerStatus> GetPlayerStatus(ContextPtr ctx, std::optional<SteadyTime> deadline = std::nullopt);

    const ExponentialBackoff& backoff() const { return retryBackoff_; }

private:
    std::string endpoint_;
    Logger log_;
    const Clock& clock_;
    HttpGetter get_;
    Pause pause_;
    std::mutex callMutex_;
    std::optional<SteadyTime> lastCall_;
    ExponentialBackoff retryBackoff_;
};

// The real transport over Beast, and a pause on the steady clock that ends early on cancellation.
HttpGetter beastHttpGetter();
Pause contextPause();

}  // namespace lumitrove::lor
