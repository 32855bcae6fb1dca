#pragma once
// What the connector hears from the player, packet by packet: counters, the last instants and
// small fixed rings, kept with atomics only, so noting a packet never locks or allocates.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/core/runtime/clock.hpp"

namespace lumitrove::health {

// A gap longer than this many frame times while the timecode runs is a stall.
inline constexpr int kStallFrames = 3;
// Timecode that moves this much further than the connector's clock did (or at all backwards,
// beyond one frame) between two packets has jumped.
inline constexpr Duration kJumpTolerance = std::chrono::seconds(1);
// Message sources (FPP, OSC) carry no frames; they are expected at least this often, and three
// such gaps without a message are a stall.
inline constexpr double kMessageFrameSeconds = 0.5;
// The rate is measured over this window, and not before it holds this much.
inline constexpr Duration kRateWindow = std::chrono::seconds(10);
inline constexpr Duration kRateMinimumSpan = std::chrono::seconds(2);

enum class Step { Normal, Duplicate, JumpForward, JumpBackward };

// How a reading relates to the one before it. Positions in seconds; a duplicate repeats the
// previous position exactly.
Step classifyStep(double previous, SteadyTime previousAt, double current, SteadyTime at, double frameSeconds);

// Whether the gap between two packets of a running timecode is a stall.
bool isStall(Duration gap, double frameSeconds);

// Timecode seconds gained per second of the connector's clock between two readings; none when
// they are closer than kRateMinimumSpan.
std::optional<double> rateBetween(double fromSeconds, SteadyTime fromAt, double toSeconds, SteadyTime toAt);

// "film 24", "EBU 25", "drop-frame 29.97", "SMPTE 30"; "" for a source without frames.
const char* frameTypeName(int type);

struct TimecodeStats {
    bool heard = false;             // any packet at all
    double ageSeconds = 0;          // since the last packet
    int frameType = -1;             // of the last packet; -1 for message sources
    double position = 0;            // the last reading, in seconds
    bool running = false;           // the last reading was not zero
    uint64_t packetsTotal = 0;
    uint64_t packetsLastMinute = 0;
    // The longest interval between packets in each of the last 60 seconds, oldest first, in
    // milliseconds; 0 for a second without packets.
    std::vector<double> intervalsMs;
    std::optional<double> rate;     // over the last 10 s
    uint64_t jumpsForward = 0;
    uint64_t jumpsBackward = 0;
    uint64_t duplicates = 0;
    uint64_t stalls = 0;            // the one going on included
    bool stalled = false;           // running, and silent for more than 3 frame times
    std::optional<double> lastJumpAgeSeconds;
    double lastJumpSeconds = 0;     // the size of the last jump, negative backwards
};

class TimecodeMonitor {
public:
    // One reading: its position in seconds and the length of one of its frames (for message
    // sources, the interval their sender keeps); frameType -1 when the source has no frames.
    void record(SteadyTime at, double seconds, double frameSeconds, int frameType);
    TimecodeStats snapshot(SteadyTime now) const;

private:
    struct Second {
        std::atomic<int64_t> index{-1};
        std::atomic<uint32_t> packets{0};
        std::atomic<uint32_t> longestUs{0};
    };
    struct Anchor {
        std::atomic<int64_t> atNs{0};
        std::atomic<double> seconds{0};
    };
    static int64_t ns(SteadyTime t) { return t.time_since_epoch().count(); }
    void noteInterval(int64_t atNs, int64_t intervalNs);
    void addAnchor(int64_t atNs, double seconds);

    // Packets from concurrent handler tasks: the one that finds the monitor busy is counted but
    // not compared, so a reading is always compared with a consistent predecessor.
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    std::atomic<uint64_t> total_{0};
    std::atomic<int64_t> lastAtNs_{0};
    std::atomic<double> lastSeconds_{0};
    std::atomic<double> frameSeconds_{1.0 / 30};
    std::atomic<int> frameType_{-1};
    std::atomic<uint64_t> jumpsForward_{0}, jumpsBackward_{0}, duplicates_{0}, stalls_{0};
    std::atomic<int64_t> lastJumpAtNs_{0};
    std::atomic<double> lastJumpSeconds_{0};
    std::array<Second, 60> seconds_{};
    // One anchor a second for the rate; cleared when the timecode jumps, stalls or stops.
    static constexpr size_t kAnchors = 12;
    std::array<Anchor, kAnchors> anchors_{};
    std::atomic<uint32_t> anchorNext_{0};
    std::atomic<uint32_t> anchorCount_{0};
};

}  // namespace lumitrove::health
