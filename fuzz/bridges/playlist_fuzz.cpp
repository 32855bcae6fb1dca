// FPP's playlist JSON, then the look-ahead over whatever decoded, with the playlist nesting itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/core/fpp/playlist.hpp"

using namespace lumitrove;
using namespace lumitrove::fpp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto playlist = parsePlaylistJson(text);
    (void)parseSequenceMetaJson(text);
    if (!playlist) return 0;
    // Every nested playlist name resolves to this same playlist, so loops are always present.
    PlaylistFetcher fetch = [&](const std::string&) -> Result<FPPPlaylist> { return *playlist; };
    for (const char* section : {"leadIn", "mainPlaylist", "leadOut"})
        for (int64_t index : {int64_t(-1), int64_t(0), int64_t(1), int64_t(5)})
            (void)getNextSongs(fetch, "p", section, index);
    return 0;
}
