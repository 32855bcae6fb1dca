#include "tools/lumitrove-lor-sim/player_status.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal/platform/utf8_path.hpp"

namespace lumitrove::lorsim {

namespace {

double millis(double seconds) { return std::round(seconds * 1000) / 1000; }

nlohmann::json cueJson(const ShowTimeline& show, std::size_t i, bool playing) {
    const TimelineSong& song = show.songs[i];
    return {
        {"isPlaying", playing},
        {"title", song.title},
        {"cue",
         {{"id", "cue-" + std::to_string(i + 1)},
          {"name", song.title},
          {"isActive", true},
          {"notes", ""},
          {"lightsOffAtEnd", false},
          {"repeatTimes", 0},
          {"timeCode", clockText(song.start)},
          {"autoFollow", true}}},
        {"duration", clockText(song.duration)},
        {"number", i + 1},
        {"sequenceFilepath", platform::pathToUtf8(song.sequencePath)},
        {"mediaFilepath", platform::pathToUtf8(song.audioFile)},
        {"sequenceFileExists", song.sequenceFileExists},
        {"hasMediaError", song.audioFile.empty()},
    };
}

}  // namespace

std::string clockText(double seconds) {
    const long cs = std::lround(std::max(0.0, seconds) * 100);
    const long whole = cs / 100;
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    if (cs % 100 != 0) {
        n += std::snprintf(buf + n, sizeof buf - n, ".%02ld", cs % 100);
        if (buf[n - 1] == '0') buf[n - 1] = '\0';
    }
    return buf;
}

nlohmann::json statusJson(const PlayerState& state) {
    nlohmann::json j;
    if (state.mode == PlayerMode::Live) {
        j["playerMode"] = "live";
        nlohmann::json cues = nlohmann::json::array();
        for (std::size_t i = 0; i < state.show.songs.size(); ++i)
            cues.push_back(cueJson(state.show, i, state.playing && static_cast<int>(i) == state.currentSong));
        if (!cues.empty()) j["cueList"] = std::move(cues);
    } else {
        j["playerMode"] = "show";
        // An idle show player names no show; the active show is named by its show file.
        if (state.playing)
            j["activeShow"] = {{"name", platform::pathToUtf8(state.show.showFile.filename())},
                               {"filepath", platform::pathToUtf8(state.show.showFile)}};
    }
    j["isPlaying"] = state.playing;
    j["position"] = state.playing ? millis(state.position) : 0.0;
    j["duration"] = state.playing ? millis(state.show.length()) : 0.0;
    return j;
}

HttpReply answerRequest(std::string_view method, std::string_view target, const PlayerState& state) {
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != kStatusPath) return {404, R"({"error":"not found"})"};
    if (method != "GET" && method != "HEAD") return {405, R"({"error":"method not allowed"})"};
    if (state.forcedStatus && *state.forcedStatus != 200)
        return {*state.forcedStatus, R"({"error":"simulated failure"})"};
    return {200, statusJson(state).dump()};
}

}  // namespace lumitrove::lorsim
