#pragma once
// Faults the simulator can play into its timecode, to show what a listener makes of them: a
// stall (the timecode stops for a while, then goes on from where it stopped), a jump back or
// forward, and packets dropped along the way. A rate other than 1 is --speed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumitrove::lorsim {

struct Stall {
    double at = 0;       // timeline seconds at which the timecode stops
    double seconds = 0;  // how long it stays silent, wall-clock seconds
};

struct Jump {
    double at = 0;  // timeline seconds at which the timecode jumps
    double by = 0;  // seconds added to the timeline; negative jumps back
};

struct Faults {
    std::optional<Stall> stall;
    std::optional<Jump> jump;
    double dropShare = 0;  // share of packets not sent, 0 to below 1
};

// "AT:SECONDS" with AT >= 0 and 0 < SECONDS <= 3600.
std::optional<Stall> parseStall(std::string_view text);
// "AT:BY" with AT >= 0 and BY a non-zero number of seconds.
std::optional<Jump> parseJump(std::string_view text);
// A share from 0 up to, not including, 1.
std::optional<double> parseDropShare(std::string_view text);

// Whether the packet with this index (0 for the first sent) is dropped: the drops are spread
// evenly, so every stretch of packets loses its share, and the same run drops the same packets.
bool droppedPacket(std::uint64_t index, double share);

}  // namespace lumitrove::lorsim
