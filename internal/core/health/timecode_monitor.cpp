/*
 * Judges a stream of timecode readings packet by packet and sums it up on request. Each reading is
 * compared with the one before it to count duplicates, jumps and stalls, then feeds a ring of 60
 * one-second slots and a ring of anchors for the rate. Writers exclude each other through busy_,
 * while the snapshot reads without it and may mix values from neighbouring packets. A position of
 * 0 means stopped throughout.
 */
#include "internal/core/health/timecode_monitor.hpp"

#include <algorithm>
#include <cmath>

namespace lumitrove::health {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int64_t kSecondNs = 1'000'000'000;

double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

template <class T>
void storeMax(std::atomic<T>& slot, T value) {
    T seen = slot.load(kRelaxed);
    while (seen < value && !slot.compare_exchange_weak(seen, value, kRelaxed)) {
    }
}

}  // namespace

Step classifyStep(double previous, SteadyTime previousAt, double current, SteadyTime at, double frameSeconds) {
    if (current == previous) return Step::Duplicate;
    const double moved = current - previous;
    // One frame back is a packet overtaken by the one after it, not the player going back.
    if (moved < -frameSeconds * 1.5) return Step::JumpBackward;
    // Held at zero or more, so instants that arrive out of order cannot turn a small step into a
    // jump. A move of 5 s in 0.5 s leaves 4.5 s, above the one-second tolerance, and is a forward
    // jump.
    const double elapsed = std::max(0.0, toSeconds(at - previousAt));
    if (moved - elapsed > toSeconds(kJumpTolerance)) return Step::JumpForward;
    return Step::Normal;
}

// The comparison is strict: with frames of 0.5 s, a gap of 1.5 s is not yet a stall.
bool isStall(Duration gap, double frameSeconds) { return toSeconds(gap) > kStallFrames * frameSeconds; }

std::optional<double> rateBetween(double fromSeconds, SteadyTime fromAt, double toSecondsValue, SteadyTime toAt) {
    const Duration span = toAt - fromAt;
    // Also keeps a zero or negative span out of the division below.
    if (span < kRateMinimumSpan) return std::nullopt;
    return (toSecondsValue - fromSeconds) / toSeconds(span);
}

const char* frameTypeName(int type) {
    switch (type) {
        case 0: return "film 24";
        case 1: return "EBU 25";
        case 2: return "drop-frame 29.97";
        case 3: return "SMPTE 30";
        default: return "";
    }
}

// Called by record while it holds busy_, so one writer at a time recycles a slot. Second 125 lands
// in slot 5 and replaces second 65.
void TimecodeMonitor::noteInterval(int64_t atNs, int64_t intervalNs) {
    const int64_t index = atNs / kSecondNs;
    auto& slot = seconds_[static_cast<size_t>(index % 60)];
    if (slot.index.load(kRelaxed) != index) {
        slot.packets.store(0, kRelaxed);
        slot.longestUs.store(0, kRelaxed);
        // Published after the zeros, so a reader that acquires the new index cannot see the counts
        // of a minute ago.
        slot.index.store(index, std::memory_order_release);
    }
    slot.packets.fetch_add(1, kRelaxed);
    if (intervalNs > 0) {
        // Capped because 32 bits of microseconds hold only about 71 minutes.
        auto us = static_cast<uint32_t>(std::min<int64_t>(intervalNs / 1000, UINT32_MAX));
        storeMax(slot.longestUs, us);
    }
}

void TimecodeMonitor::addAnchor(int64_t atNs, double seconds) {
    const uint32_t count = anchorCount_.load(kRelaxed);
    if (count > 0) {
        // Adding kAnchors before the subtraction keeps the unsigned index in range: with next at 0
        // the newest anchor is in slot 11.
        const auto& newest = anchors_[(anchorNext_.load(kRelaxed) + kAnchors - 1) % kAnchors];
        // With anchors at least a second apart, a full ring of 12 reaches back at least 11 s,
        // enough for the 10 s window.
        if (atNs - newest.atNs.load(kRelaxed) < kSecondNs) return;
    }
    const uint32_t next = anchorNext_.load(kRelaxed);
    anchors_[next].atNs.store(atNs, kRelaxed);
    anchors_[next].seconds.store(seconds, kRelaxed);
    anchorNext_.store((next + 1) % kAnchors, kRelaxed);
    anchorCount_.store(std::min<uint32_t>(count + 1, kAnchors), std::memory_order_release);
}

void TimecodeMonitor::record(SteadyTime at, double seconds, double frameSeconds, int frameType) {
    const int64_t atNs = ns(at);
    const uint64_t seen = total_.fetch_add(1, kRelaxed);
    if (busy_.test_and_set(std::memory_order_acquire)) {
        // The instant is kept even for a packet that is not compared, so age and silence count
        // from it.
        lastAtNs_.store(atNs, kRelaxed);
        return;
    }
    const int64_t previousAtNs = lastAtNs_.load(kRelaxed);
    const double previous = lastSeconds_.load(kRelaxed);
    const int64_t gapNs = seen > 0 ? atNs - previousAtNs : 0;
    noteInterval(atNs, gapNs);

    bool restartRate = seconds == 0;
    // Starting from or stopping at 0 is not a jump, so both readings must be non-zero.
    if (seen > 0 && previous != 0 && seconds != 0) {
        const double frame = frameSeconds_.load(kRelaxed);
        // A stall is counted when the packet that ends it arrives, measured with the previous
        // packet's frame length. The same packet can also count as a jump or a duplicate.
        if (isStall(Duration(gapNs), frame)) {
            stalls_.fetch_add(1, kRelaxed);
            restartRate = true;
        }
        switch (classifyStep(previous, SteadyTime(Duration(previousAtNs)), seconds, at, frameSeconds)) {
            case Step::Duplicate: duplicates_.fetch_add(1, kRelaxed); break;
            case Step::JumpForward:
            case Step::JumpBackward:
                (seconds > previous ? jumpsForward_ : jumpsBackward_).fetch_add(1, kRelaxed);
                lastJumpAtNs_.store(atNs, kRelaxed);
                lastJumpSeconds_.store(seconds - previous, kRelaxed);
                restartRate = true;
                break;
            case Step::Normal: break;
        }
    }
    // Cleared before the new anchor is added, so this reading becomes the first of the new run
    // without the one-second wait.
    if (restartRate) anchorCount_.store(0, kRelaxed);
    if (seconds != 0) addAnchor(atNs, seconds);

    lastSeconds_.store(seconds, kRelaxed);
    frameSeconds_.store(frameSeconds, kRelaxed);
    frameType_.store(frameType, kRelaxed);
    lastAtNs_.store(atNs, kRelaxed);
    busy_.clear(std::memory_order_release);
}

TimecodeStats TimecodeMonitor::snapshot(SteadyTime now) const {
    TimecodeStats s;
    s.packetsTotal = total_.load(kRelaxed);
    // Filled before the early return, so callers get 60 entries even when nothing was heard.
    s.intervalsMs.assign(60, 0.0);
    if (s.packetsTotal == 0) return s;
    s.heard = true;
    const int64_t nowNs = ns(now);
    const int64_t lastNs = lastAtNs_.load(kRelaxed);
    s.ageSeconds = std::max(0.0, double(nowNs - lastNs) / kSecondNs);
    s.frameType = frameType_.load(kRelaxed);
    s.position = lastSeconds_.load(kRelaxed);
    s.running = s.position != 0;
    s.jumpsForward = jumpsForward_.load(kRelaxed);
    s.jumpsBackward = jumpsBackward_.load(kRelaxed);
    s.duplicates = duplicates_.load(kRelaxed);
    s.stalls = stalls_.load(kRelaxed);
    s.stalled = s.running && isStall(Duration(nowNs - lastNs), frameSeconds_.load(kRelaxed));
    // Raises only the copy; the stored counter is left to record.
    if (s.stalled) ++s.stalls;
    if (const int64_t j = lastJumpAtNs_.load(kRelaxed); j != 0) {
        s.lastJumpAgeSeconds = double(nowNs - j) / kSecondNs;
        s.lastJumpSeconds = lastJumpSeconds_.load(kRelaxed);
    }

    const int64_t nowIndex = nowNs / kSecondNs;
    for (int64_t back = 0; back < 60; ++back) {
        const int64_t index = nowIndex - back;
        // The second modulo keeps the slot positive when the clock is under a minute old: index -3
        // gives slot 57.
        const auto& slot = seconds_[static_cast<size_t>(((index % 60) + 60) % 60)];
        // A slot still holding another second had no packets in this one, so its entry stays 0.
        if (slot.index.load(std::memory_order_acquire) != index) continue;
        s.packetsLastMinute += slot.packets.load(kRelaxed);
        s.intervalsMs[static_cast<size_t>(59 - back)] = slot.longestUs.load(kRelaxed) / 1000.0;
    }

    // The rate spans from the oldest anchor inside the window to the last packet, and is only
    // told while the timecode runs: a stopped or stalled one has no rate.
    const uint32_t count = anchorCount_.load(std::memory_order_acquire);
    if (s.running && !s.stalled && count > 0) {
        const uint32_t next = anchorNext_.load(kRelaxed);
        // Walks from the oldest anchor to the newest: with next at 3 and 5 anchors held, it visits
        // slots 10, 11, 0, 1 and 2.
        for (uint32_t i = count; i > 0; --i) {
            const auto& a = anchors_[(next + kAnchors - i) % kAnchors];
            const int64_t at = a.atNs.load(kRelaxed);
            if (lastNs - at > kRateWindow.count()) continue;
            s.rate = rateBetween(a.seconds.load(kRelaxed), SteadyTime(Duration(at)), s.position,
                                 SteadyTime(Duration(lastNs)));
            // Later anchors are closer still to the last packet, so if this one gives too short a
            // span they would too.
            break;
        }
    }
    return s;
}

}  // namespace lumitrove::health
