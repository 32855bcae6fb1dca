#pragma once
// FPP playlists as FPP's API returns them, and the look-ahead that names the next song or songs
// after the item being played.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/fpp/fpp_api.hpp"
#include "internal/core/runtime/error.hpp"

namespace lumitrove::fpp {

// An integer that FPP writes either as a number or as a text holding one ("1"); null reads as 0.
struct IntOrString {
    int64_t value = 0;
    friend bool operator==(const IntOrString&, const IntOrString&) = default;
};

struct FPPPlaylistEntry {
    std::string Type;
    IntOrString Enabled;
    IntOrString PlayOnce;
    std::string FileMode;
    std::string MediaName;
    std::string VideoOut;
    std::string Timecode;
    std::optional<double> Duration;
    std::string SequenceName;
    std::string Name;
};

struct FPPPlaylistInfo {
    std::optional<double> TotalDuration;
    int64_t TotalItems = 0;
};

struct FPPPlaylist {
    std::string Name;
    int64_t Version = 0;
    IntOrString Repeat;
    IntOrString LoopCount;
    bool Empty = false;
    std::string Desc;
    IntOrString Random;
    std::vector<FPPPlaylistEntry> LeadIn;
    std::vector<FPPPlaylistEntry> MainPlaylist;
    std::vector<FPPPlaylistEntry> LeadOut;
    FPPPlaylistInfo PlaylistInfo;
};

struct SequenceMeta {
    std::string Mf;  // variableHeaders.mf: the sequence's media file
    std::string Sp;
};

// Decoders for FPP's JSON. Keys match without regard to case, unknown keys are skipped, null
// leaves a field at its zero value, and a value of the wrong type fails the whole document.
Result<IntOrString> decodeIntOrString(std::string_view json);
Result<FPPPlaylist> parsePlaylistJson(std::string_view json);
Result<SequenceMeta> parseSequenceMetaJson(std::string_view json);

using PlaylistFetcher = std::function<Result<FPPPlaylist>(const std::string& name)>;

// GET /api/playlist/<name>?mergeSubs=1, fetched anew on every call.
Result<FPPPlaylist> getPlaylist(const FppApiClient& api, const std::string& name);

// The media names of a section, nested playlists expanded in place. Disabled entries take no
// place; entries without media keep theirs as a blank name. A nested playlist that is already
// being expanded (a playlist containing itself) or that cannot be fetched is skipped.
// `expanding` names the playlists that enclose these entries.
std::vector<std::string> flattenEntries(const std::vector<FPPPlaylistEntry>& entries, const PlaylistFetcher& fetch,
                                        std::vector<std::string> expanding = {});

// The first name after position `from` that is not blank once trimmed (returned untrimmed).
std::optional<std::string> findNextNonBlank(const std::vector<std::string>& names, long from);

// The song or songs that follow item `index` of `section` ("leadIn", "mainPlaylist", "leadOut",
// any letter case) of the named playlist.
Result<std::vector<std::string>> getNextSongs(const PlaylistFetcher& fetch, const std::string& playlistName,
                                              const std::string& section, int64_t index);

}  // namespace lumitrove::fpp
