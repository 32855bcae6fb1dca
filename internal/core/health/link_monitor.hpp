#pragma once
// What happens on the cloud link: connections and closes, "dis" orders, the send queue's depth and
// drops, the time server's figures and files asked for. Counters are atomics; the few texts and
// the connection times sit behind a lock that only the link's rare events and the page take.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/core/runtime/clock.hpp"

namespace lumitrove::health {

struct LinkStats {
    bool connected = false;
    std::optional<double> connectedForSeconds;
    int reconnectsLastHour = 0;
    int reconnectsLastDay = 0;
    std::optional<int> lastCloseCode;
    std::string lastCloseReason;
    std::optional<double> lastCloseAgeSeconds;
    uint64_t disReceived = 0;
    uint64_t queueDepth = 0;
    uint64_t queueHighWater = 0;
    uint64_t dropped = 0;
    std::optional<double> roundTripMs;
    std::optional<double> skewMs;
    std::optional<double> skewJitterMs;
    std::optional<double> lastSkewSentMs;
    uint64_t filesRequested = 0;
    uint64_t filesStreamed = 0;
};

// How many of the instants in a ring fall within `window` before now.
template <size_t N>
int countWithin(const std::array<SteadyTime, N>& ring, size_t used, SteadyTime now, Duration window) {
    int n = 0;
    for (size_t i = 0; i < used && i < N; ++i)
        if (now - ring[i] <= window) ++n;
    return n;
}

class LinkMonitor {
public:
    // The link came up; every connection after the first is a reconnection, and says so.
    bool connected(SteadyTime at);
    // The link went down, with the close code the cloud sent (0 when it just vanished).
    void closed(SteadyTime at, int code, std::string_view reason);
    void disReceived() { dis_.fetch_add(1, std::memory_order_relaxed); }
    // The queue's depth after an item went in; keeps the high-water mark.
    void queued(uint64_t depth);
    void dropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }
    void timeServerSample(double roundTripMs, double skewMs, double jitterMs);
    void skewSent(double skewMs);
    void fileRequested() { requested_.fetch_add(1, std::memory_order_relaxed); }
    void fileStreamed() { streamed_.fetch_add(1, std::memory_order_relaxed); }

    // queueDepth is the queue's length now, read by the caller.
    LinkStats snapshot(SteadyTime now, uint64_t queueDepth) const;

    // Connections remembered for the hour and day counts; more in a day read as this many.
    static constexpr size_t kRemembered = 256;

private:
    mutable std::mutex mu_;
    bool up_ = false;
    SteadyTime upSince_{};
    uint64_t connections_ = 0;
    std::array<SteadyTime, kRemembered> reconnects_{};
    size_t reconnectNext_ = 0, reconnectUsed_ = 0;
    std::optional<int> closeCode_;
    std::string closeReason_;
    SteadyTime closedAt_{};

    std::atomic<uint64_t> dis_{0}, dropped_{0}, highWater_{0}, requested_{0}, streamed_{0};
    std::atomic<bool> haveTime_{false}, haveSkewSent_{false};
    std::atomic<double> roundTripMs_{0}, skewMs_{0}, jitterMs_{0}, skewSentMs_{0};
};

}  // namespace lumitrove::health
