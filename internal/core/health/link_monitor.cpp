/*
 * Gathers facts about the cloud link as calls report them and copies them into a LinkStats on
 * request. Connection times and close details sit under mu_, the counters and time figures in
 * atomics. The snapshot locks only for the first group, so the two groups may be a moment apart.
 */
#include "internal/core/health/link_monitor.hpp"

#include <algorithm>

namespace lumitrove::health {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
double secondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

bool LinkMonitor::connected(SteadyTime at) {
    std::lock_guard lock(mu_);
    up_ = true;
    upSince_ = at;
    if (connections_++ == 0) return false;
    // The ring overwrites its oldest instant once 256 are held: after slot 255 comes slot 0, and
    // reconnectUsed_ stays at 256.
    reconnects_[reconnectNext_] = at;
    reconnectNext_ = (reconnectNext_ + 1) % kRemembered;
    if (reconnectUsed_ < kRemembered) ++reconnectUsed_;
    return true;
}

void LinkMonitor::closed(SteadyTime at, int code, std::string_view reason) {
    std::lock_guard lock(mu_);
    up_ = false;
    closeCode_ = code;
    closeReason_.assign(reason.substr(0, 123));  // a close frame's reason is at most 123 bytes
    closedAt_ = at;
}

void LinkMonitor::queued(uint64_t depth) {
    uint64_t seen = highWater_.load(kRelaxed);
    // A failed exchange reloads seen, so the loop ends once this depth is stored or another thread
    // has stored one at least as high.
    while (seen < depth && !highWater_.compare_exchange_weak(seen, depth, kRelaxed)) {
    }
}

void LinkMonitor::timeServerSample(double roundTripMs, double skewMs, double jitterMs) {
    roundTripMs_.store(roundTripMs, kRelaxed);
    skewMs_.store(skewMs, kRelaxed);
    jitterMs_.store(jitterMs, kRelaxed);
    // Stored last, with release, so a snapshot that sees the flag sees a real sample and not the
    // initial zeros.
    haveTime_.store(true, std::memory_order_release);
}

void LinkMonitor::skewSent(double skewMs) {
    skewSentMs_.store(skewMs, kRelaxed);
    haveSkewSent_.store(true, std::memory_order_release);
}

LinkStats LinkMonitor::snapshot(SteadyTime now, uint64_t queueDepth) const {
    LinkStats s;
    {
        std::lock_guard lock(mu_);
        s.connected = up_;
        if (up_) s.connectedForSeconds = secondsOf(now - upSince_);
        s.reconnectsLastHour = countWithin(reconnects_, reconnectUsed_, now, std::chrono::hours(1));
        s.reconnectsLastDay = countWithin(reconnects_, reconnectUsed_, now, std::chrono::hours(24));
        s.lastCloseCode = closeCode_;
        s.lastCloseReason = closeReason_;
        // Tests whether a close was recorded, not its value, so code 0 still gets an age.
        if (closeCode_) s.lastCloseAgeSeconds = secondsOf(now - closedAt_);
    }
    s.disReceived = dis_.load(kRelaxed);
    s.queueDepth = queueDepth;
    s.queueHighWater = std::max(highWater_.load(kRelaxed), queueDepth);
    s.dropped = dropped_.load(kRelaxed);
    if (haveTime_.load(std::memory_order_acquire)) {
        s.roundTripMs = roundTripMs_.load(kRelaxed);
        s.skewMs = skewMs_.load(kRelaxed);
        s.skewJitterMs = jitterMs_.load(kRelaxed);
    }
    if (haveSkewSent_.load(std::memory_order_acquire)) s.lastSkewSentMs = skewSentMs_.load(kRelaxed);
    s.filesRequested = requested_.load(kRelaxed);
    s.filesStreamed = streamed_.load(kRelaxed);
    return s;
}

}  // namespace lumitrove::health
