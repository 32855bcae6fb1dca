#pragma once
// ArtTimeCode packets and the timecode arithmetic of the simulator, plus the loopback-only
// target check that keeps the simulator from ever sending beyond this machine.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::lorsim {

// A frame rate as an exact fraction (29.97 is 30000/1001) with its Art-Net timecode type.
struct FrameRate {
    std::uint8_t type = 3;        // 0 film 24, 1 EBU 25, 2 drop-frame 29.97, 3 SMPTE 30
    std::uint32_t num = 30;       // frames per `den` seconds
    std::uint32_t den = 1;
    std::string_view name = "30";
};

// Accepts "24", "25", "29.97" and "30".
std::optional<FrameRate> parseFrameRate(std::string_view text);

struct Timecode {
    std::uint8_t hours = 0, minutes = 0, seconds = 0, frames = 0;
    bool isZero() const { return hours == 0 && minutes == 0 && seconds == 0 && frames == 0; }
    std::string text() const;  // HH:MM:SS:FF
    friend bool operator==(const Timecode&, const Timecode&) = default;
};

// Seconds since the start of the timeline at which frame `frame` begins.
double frameSeconds(std::uint64_t frame, const FrameRate& rate);
// The last frame that begins at or before `seconds` (0 for negative input).
std::uint64_t frameAtOrBefore(double seconds, const FrameRate& rate);
// The timecode shown for a frame: whole seconds of the frame's start, and the frame's number
// within that second (frames restart at 0 with every second, also at 29.97).
Timecode timecodeAtFrame(std::uint64_t frame, const FrameRate& rate);

inline constexpr std::size_t kArtTimeCodeSize = 19;
inline constexpr std::uint16_t kArtNetPort = 6454;
std::array<std::uint8_t, kArtTimeCodeSize> encodeArtTimeCode(const Timecode& tc, std::uint8_t type);

struct Target {
    boost::asio::ip::address address;
    std::uint16_t port = kArtNetPort;
};

// Parses "host[:port]" or "[v6]:port" with a numeric address or "localhost". Error kind
// "refused" for an address outside 127.0.0.0/8 and ::1, "usage" for text that does not read.
Result<Target> parseLoopbackTarget(std::string_view text);
bool isLoopback(const boost::asio::ip::address& address);

}  // namespace lumitrove::lorsim
