// LOR's player-status answer, decoded as the player API does before the show state reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/core/lor/player_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumitrove::lor::decodePlayerStatus(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
