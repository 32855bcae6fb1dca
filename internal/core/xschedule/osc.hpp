#pragma once
// OSC 1.0 packets: messages and (nested) bundles, decoded from and encoded to bytes without I/O.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::xschedule {

struct OscNil {
    friend bool operator==(OscNil, OscNil) = default;
};
struct OscImpulse {
    friend bool operator==(OscImpulse, OscImpulse) = default;
};
struct OscTimeTag {
    uint64_t value = 0;
    friend bool operator==(OscTimeTag, OscTimeTag) = default;
};
struct OscSymbol {
    std::string text;
    friend bool operator==(const OscSymbol&, const OscSymbol&) = default;
};
struct OscChar {
    char value = 0;
    friend bool operator==(OscChar, OscChar) = default;
};
struct OscRgba {
    uint32_t value = 0;
    friend bool operator==(OscRgba, OscRgba) = default;
};
struct OscMidi {
    uint32_t value = 0;
    friend bool operator==(OscMidi, OscMidi) = default;
};
using OscBlob = std::vector<uint8_t>;

// One argument, by type tag: i f s b h d t T/F N I S c r m.
using OscArgument = std::variant<int32_t, float, std::string, OscBlob, int64_t, double, OscTimeTag, bool, OscNil,
                                 OscImpulse, OscSymbol, OscChar, OscRgba, OscMidi>;

struct OscMessage {
    std::string address;
    std::vector<OscArgument> arguments;
    friend bool operator==(const OscMessage&, const OscMessage&) = default;
};

struct OscPacket;
struct OscBundle {
    uint64_t timeTag = 0;
    std::vector<OscPacket> elements;
    friend bool operator==(const OscBundle&, const OscBundle&);
};

struct OscPacket {
    std::variant<OscMessage, OscBundle> content;
    friend bool operator==(const OscPacket&, const OscPacket&) = default;
};

inline bool operator==(const OscBundle& a, const OscBundle& b) {
    return a.timeTag == b.timeTag && a.elements == b.elements;
}

// Bundles nested deeper than this are refused.
inline constexpr int kMaxBundleDepth = 8;

// Fails on truncated or unterminated fields, unknown type tags, bad bundle element sizes and
// trailing bytes after a message's arguments.
Result<OscPacket> decodeOscPacket(std::span<const uint8_t> bytes);

std::vector<uint8_t> encodeOscPacket(const OscPacket& packet);

}  // namespace lumitrove::xschedule
