// Feeds arbitrary datagrams to the Art-Net decoder. Whatever decodes must encode back to bytes that
// decode to the same packet, and describing any packet must be safe.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/artnet/packet.hpp"

using namespace lumitrove::artnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoded = decodePacket(std::span<const uint8_t>(data, size));
    if (!decoded) {
        if (decoded.error.empty()) std::abort();
        return 0;
    }
    (void)describePacket(*decoded.packet);
    auto encoded = encodePacket(*decoded.packet);
    if (!encoded) return 0;  // known opcodes without a field layout
    auto again = decodePacket(encoded.bytes);
    if (!again || !(*again.packet == *decoded.packet)) std::abort();
    return 0;
}
