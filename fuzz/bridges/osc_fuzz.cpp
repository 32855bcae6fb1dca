// The OSC decoder; whatever decodes must encode and decode back to the same packet.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/core/xschedule/osc.hpp"

using namespace lumitrove::xschedule;

namespace {
bool hasNaN(const OscPacket& p) {
    if (auto* m = std::get_if<OscMessage>(&p.content)) {
        for (const auto& a : m->arguments) {
            if (auto* f = std::get_if<float>(&a); f && *f != *f) return true;
            if (auto* d = std::get_if<double>(&a); d && *d != *d) return true;
        }
        return false;
    }
    for (const auto& e : std::get<OscBundle>(p.content).elements)
        if (hasNaN(e)) return true;
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto packet = decodeOscPacket(std::span<const uint8_t>(data, size));
    if (!packet) return 0;
    auto again = decodeOscPacket(encodeOscPacket(*packet));
    if (!again) __builtin_trap();
    if (!hasNaN(*packet) && !(*again == *packet)) __builtin_trap();
    return 0;
}
