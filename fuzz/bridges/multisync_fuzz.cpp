// The FPP plug-in's datagram grammar, on arbitrary bytes up to the read buffer's size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/core/fpp/multisync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) size = 1024;
    auto parsed = lumitrove::fpp::parseMultisync(std::string_view(reinterpret_cast<const char*>(data), size));
    if (auto* s = std::get_if<lumitrove::fpp::MediaSync>(&parsed)) {
        if (!(s->position == s->position)) __builtin_trap();  // never NaN
    }
    return 0;
}
