#include "internal/core/lor/player_api.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace lumitrove::lor {

using json = nlohmann::json;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

struct DecodeError {
    std::string message;
};

// Field readers: null leaves the field as it is; any other wrong type fails the whole decode.
void read(const json& v, const std::string& key, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) throw DecodeError{"cannot decode \"" + key + "\": not a string"};
    out = v.get<std::string>();
}
void read(const json& v, const std::string& key, bool& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) throw DecodeError{"cannot decode \"" + key + "\": not a boolean"};
    out = v.get<bool>();
}
void read(const json& v, const std::string& key, double& out) {
    if (v.is_null()) return;
    if (!v.is_number()) throw DecodeError{"cannot decode \"" + key + "\": not a number"};
    out = v.get<double>();
}
void read(const json& v, const std::string& key, int64_t& out) {
    if (v.is_null()) return;
    if (!v.is_number_integer()) throw DecodeError{"cannot decode \"" + key + "\": not an integer"};
    out = v.get<int64_t>();
}

template <class F>
void members(const json& obj, const std::string& what, F&& onMember) {
    if (obj.is_null()) return;
    if (!obj.is_object()) throw DecodeError{"cannot decode " + what + ": not an object"};
    for (auto it = obj.begin(); it != obj.end(); ++it) onMember(lower(it.key()), it.value());
}

bool isRFC3339(const std::string& s) {
    static const std::regex re(
        R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)$)");
    return std::regex_match(s, re);
}

CueInfo decodeCue(const json& j) {
    CueInfo c;
    members(j, "cue", [&](const std::string& k, const json& v) {
        if (k == "id") read(v, k, c.ID);
        else if (k == "name") read(v, k, c.Name);
        else if (k == "isactive") read(v, k, c.IsActive);
        else if (k == "notes") read(v, k, c.Notes);
        else if (k == "lightsoffatend") read(v, k, c.LightsOffAtEnd);
        else if (k == "repeattimes") read(v, k, c.RepeatTimes);
        else if (k == "timecode") read(v, k, c.TimeCode);
        else if (k == "autofollow") read(v, k, c.AutoFollow);
    });
    return c;
}

PlayItemInfo decodePlayItem(const json& j) {
    PlayItemInfo p;
    members(j, "playItem", [&](const std::string& k, const json& v) {
        if (k == "id") read(v, k, p.ID);
        else if (k == "itemid") read(v, k, p.ItemID);
        else if (k == "name") read(v, k, p.Name);
        else if (k == "hasmediafile") read(v, k, p.HasMediaFile);
        else if (k == "mediafilename") read(v, k, p.MediaFilename);
        else if (k == "sequencesource") read(v, k, p.SequenceSource);
        else if (k == "starttime") {
            if (v.is_null()) return;
            read(v, k, p.StartTime);
            if (!isRFC3339(p.StartTime)) throw DecodeError{"cannot parse \"" + p.StartTime + "\" as an RFC 3339 time"};
        } else if (k == "duration") read(v, k, p.Duration);
        else if (k == "playedduration") read(v, k, p.PlayedDuration);
        else if (k == "remainingduration") read(v, k, p.RemainingDuration);
        else if (k == "haserror") read(v, k, p.HasError);
        else if (k == "errortext") {
            if (v.is_null()) {
                p.ErrorText.reset();
                return;
            }
            std::string t;
            read(v, k, t);
            p.ErrorText = t;
        }
    });
    return p;
}

CueListItem decodeCueListItem(const json& j) {
    CueListItem c;
    members(j, "cueList item", [&](const std::string& k, const json& v) {
        if (k == "isplaying") read(v, k, c.IsPlaying);
        else if (k == "title") read(v, k, c.Title);
        else if (k == "cue") c.Cue = v.is_null() ? std::nullopt : std::optional<CueInfo>(decodeCue(v));
        else if (k == "duration") read(v, k, c.Duration);
        else if (k == "number") read(v, k, c.Number);
        else if (k == "playitem") c.PlayItem = v.is_null() ? std::nullopt : std::optional<PlayItemInfo>(decodePlayItem(v));
        else if (k == "sequencefilepath") read(v, k, c.SequenceFilepath);
        else if (k == "mediafilepath") read(v, k, c.MediaFilepath);
        else if (k == "sequencefileexists") read(v, k, c.SequenceFileExists);
        else if (k == "hasmediaerror") read(v, k, c.HasMediaError);
    });
    return c;
}

}  // namespace

Result<LORPlayerStatus> decodePlayerStatus(std::string_view text) {
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return Error("invalid JSON");
    LORPlayerStatus s;
    try {
        if (!j.is_object()) throw DecodeError{"cannot decode player status: not an object"};
        members(j, "player status", [&](const std::string& k, const json& v) {
            if (k == "playermode") read(v, k, s.PlayerMode);
            else if (k == "activeshow") {
                if (v.is_null()) {
                    s.ActiveShow.reset();
                    return;
                }
                LORActiveShow a;
                members(v, "activeShow", [&](const std::string& k2, const json& v2) {
                    if (k2 == "name") read(v2, k2, a.Name);
                    else if (k2 == "filepath") read(v2, k2, a.Filepath);
                });
                s.ActiveShow = a;
            } else if (k == "cuelist") {
                if (v.is_null()) return;
                if (!v.is_array()) throw DecodeError{"cannot decode \"cueList\": not an array"};
                s.CueList.clear();
                for (const auto& item : v) s.CueList.push_back(decodeCueListItem(item));
            } else if (k == "isplaying") read(v, k, s.IsPlaying);
            else if (k == "position") read(v, k, s.Position);
            else if (k == "duration") read(v, k, s.Duration);
        });
    } catch (const DecodeError& e) {
        return Error(e.message);
    }
    return s;
}

void ExponentialBackoff::RecordFailure() {
    if (attempts_ == 0) {
        current_ = initial_;
    } else {
        auto next = duration(static_cast<duration::rep>(static_cast<double>(current_.count()) * multiplier_));
        current_ = std::min(next, maximum_);
    }
    ++attempts_;
}

void ExponentialBackoff::RecordSuccess() {
    attempts_ = 0;
    current_ = initial_;
}

LORAPIClient::LORAPIClient(std::string endpoint, Logger log, const Clock& clock, HttpGetter get, Pause pause)
    : endpoint_(std::move(endpoint)), log_(std::move(log)), clock_(clock), get_(std::move(get)), pause_(std::move(pause)) {}

namespace {

Error contextError(const ContextPtr& ctx, const std::optional<SteadyTime>& deadline, SteadyTime now) {
    if (deadline && now >= *deadline) return Error("context deadline exceeded");
    (void)ctx;
    return Error("context canceled");
}

}  // namespace

Result<LORPlayerStatus> LORAPIClient::GetPlayerStatus(ContextPtr ctx, std::optional<SteadyTime> deadline) {
    std::lock_guard lock(callMutex_);
    const SteadyTime start = clock_.now();
    if (lastCall_ && start - *lastCall_ < std::chrono::seconds(1)) return Error("rate limited: too frequent API calls");
    if (endpoint_.empty() || endpoint_.find_first_of("/?# \r\n") != std::string::npos)
        return Error("failed to create request: invalid endpoint \"" + endpoint_ + "\"");
    const std::string url = "http://" + endpoint_ + "/v1/player/status";

    Result<HttpAnswer> answer = Error("no request made");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attempt > 1) {
            retryBackoff_.RecordFailure();
            auto delay = retryBackoff_.current();
            log_.debug("Retrying LOR API call", "attempt", attempt, "delay", delay);
            auto wait = delay;
            if (deadline) wait = std::min<std::chrono::nanoseconds>(delay, std::max(*deadline - clock_.now(), std::chrono::nanoseconds(0)));
            bool ok = pause_(wait, ctx);
            if (!ok || ctx->cancelled() || (deadline && clock_.now() >= *deadline))
                return contextError(ctx, deadline, clock_.now());
        }
        std::chrono::nanoseconds timeout = kRequestTimeout;
        if (deadline) timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - clock_.now()));
        if (timeout <= std::chrono::nanoseconds(0) || ctx->cancelled()) {
            answer = contextError(ctx, deadline, clock_.now());
        } else {
            answer = get_(url, timeout, kMaxBody, ctx);
        }
        if (answer.ok() && answer->status < 500) break;
    }
    if (!answer.ok()) return answer.error().wrap("HTTP request failed after retries");

    lastCall_ = start;
    switch (answer->status) {
        case 200: {
            retryBackoff_.RecordSuccess();
            if (answer->bodyError) return answer->bodyError->wrap("failed to read response body");
            auto status = decodePlayerStatus(answer->body);
            if (!status) return status.error().wrap("failed to parse JSON response");
            log_.debug("LOR API response", "playerMode", status->PlayerMode, "isPlaying", status->IsPlaying, "position",
                       status->Position, "activeShow", status->ActiveShow ? status->ActiveShow->Name : std::string("none"));
            return status;
        }
        case 401: return Error("LOR player API authentication failed");
        case 404: return Error("LOR player API endpoint not found (is LOR running?)");
        case 500: return Error("LOR player API internal error");
        default: return Error("unexpected HTTP status: " + std::to_string(answer->status));
    }
}

Pause contextPause() {
    return [](std::chrono::nanoseconds d, ContextPtr ctx) { return !ctx->waitFor(d); };
}

}  // namespace lumitrove::lor
