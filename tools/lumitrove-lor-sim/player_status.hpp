#pragma once
// What the simulated player reports on /v1/player/status, built from its current state.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/lumitrove-lor-sim/show_timeline.hpp"

namespace lumitrove::lorsim {

enum class PlayerMode { Show, Live };

struct PlayerState {
    PlayerMode mode = PlayerMode::Show;
    ShowTimeline show;
    bool playing = false;
    double position = 0;  // seconds on the show's (or cue list's) timeline
    int currentSong = -1;
    std::optional<unsigned> forcedStatus;  // answer every status request with this HTTP status
};

// "H:MM:SS" with up to two decimals of seconds, the clock form of the cue list.
std::string clockText(double seconds);

nlohmann::json statusJson(const PlayerState& state);

struct HttpReply {
    unsigned status = 200;
    std::string body;  // JSON
};

inline constexpr std::string_view kStatusPath = "/v1/player/status";

HttpReply answerRequest(std::string_view method, std::string_view target, const PlayerState& state);

}  // namespace lumitrove::lorsim
