#pragma once
// The Art-Net timecode listener: joins the Art-Net network as a node on a local address chosen from
// the ArtNetInterface setting, turns every ArtTimeCode packet into a TimecodeEvent and detects the
// moments playback starts (timecode leaves 00:00:00:00), stops (returns to it) or falls silent.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artnet/node.hpp"
#include "internal/core/lor/lor_config.hpp"
#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/scheduler.hpp"
#include "internal/platform/net_interfaces.hpp"
#include "internal/platform/process_info.hpp"
#include "internal/core/runtime/shared_slot.hpp"

namespace lumitrove::lor {

// One timecode reading.
struct TimecodeEvent {
    uint8_t Hours = 0;
    uint8_t Minutes = 0;
    uint8_t Seconds = 0;
    uint8_t Frames = 0;
    uint8_t Type = 0;  // 0 film (24/s), 1 EBU (25/s), 2 drop-frame (29.97/s), 3 SMPTE (30/s)
    SteadyTime Timestamp{};  // when the packet was received
};

// "HH:MM:SS:FF", the form every LOR log line uses for a timecode.
std::string FormatTimecode(const TimecodeEvent& e);
// Hours, minutes, seconds and frames all 0, whatever the type.
bool isZeroTimecode(const TimecodeEvent& e);

// An IP network parsed from CIDR text.
struct IPNetwork {
    boost::asio::ip::address ip;  // the network address, host bits cleared
    int prefix = 0;
    bool contains(const boost::asio::ip::address& a) const;
};
// Parses "192.168.1.0/24" or "fe80::/10"; errors read "invalid CIDR address: <text>".
Result<IPNetwork> parseCIDR(std::string_view text);

// A handler slot that packet tasks read while the integration writes it.
template <class Fn>
class HandlerSlot {
public:
    void store(Fn fn) { p_.store(fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr); }
    std::shared_ptr<const Fn> load() const { return p_.load(); }

private:
    SharedSlot<const Fn> p_;
};

// What the listener needs from its surroundings; tests replace the clock, timers, interfaces and ports.
struct ArtNetListenerDeps {
    boost::asio::any_io_executor executor;
    Logger log;
    Scheduler* scheduler = nullptr;  // timers and clock; default: Asio timers on executor, system clock
    std::function<Result<std::vector<platform::NetworkInterface>>()> listInterfaces;  // default: the system's
    std::function<artnet::LoggerPtr()> nodeLogger;  // default: newQuietArtNetLogger
    artnet::NodeOptions nodeOptions;                // listen port and poll-reply destination
    // Who holds a UDP port, where the host can tell; default: platform::udpPortOwner.
    std::function<std::optional<platform::ProcessInfo>(uint16_t port)> portOwner;
};

class ArtNetListener : public std::enable_shared_from_this<ArtNetListener> {
public:
    static constexpr auto kSilenceTimeout = std::chrono::milliseconds(500);
    static constexpr auto kMonitorPeriod = std::chrono::seconds(5);
    static constexpr auto kMonitorThreshold = std::chrono::seconds(2);

    // Create with std::make_shared: packet and timer tasks hold the listener weakly.
    ArtNetListener(LORConfig config, ArtNetListenerDeps deps);
    ~ArtNetListener();

    // Chooses the local address, creates the node and starts it on a task of its own, and starts
    // the silence monitor. A node that fails to bind is logged, not returned.
    Status Start(const ContextPtr& parent);
    // Cancels the context, stops the silence timer and the node, and waits for the listener's tasks.
    // Blocks: do not call it from the only thread of the executor.
    Status Stop();

    // The node callback for ArtTimeCode packets, run on the node's per-packet task.
    void gotTimeCode(const artnet::Packet& packet);

    HandlerSlot<std::function<void(const TimecodeEvent&)>> timecodeHandler;  // handleTimecodeEvent
    HandlerSlot<std::function<void()>> apiTrigger;                            // triggerAPIStatusCheck
    HandlerSlot<std::function<void()>> stopHandler;                           // handleTimecodeStop

    bool timecodeActive() const { return timecodeActive_.load(); }
    bool wasZeroTimecode() const { return wasZeroTimecode_.load(); }
    // The node made by Start, or null.
    artnet::NodePtr node() const;

private:
    void resetSilenceTimer();
    void silenceTimerFired();
    void monitorSilence();  // one tick of the silence monitor
    void monitorTimerFired();
    void endMonitor();
    // When the node could not bind because another program holds the port, says so and which one.
    void reportPortTaken(const boost::system::error_code& bindError);
    void callGuarded(const std::shared_ptr<const std::function<void()>>& fn, std::string_view panicMessage);

    LORConfig config_;
    ArtNetListenerDeps deps_;
    std::unique_ptr<Scheduler> ownScheduler_;
    Scheduler& scheduler_;
    const Clock& clock_;
    Logger log_;

    mutable std::mutex nodeMu_;  // guards node_ and nodeStopped_, and is held while the node starts
    artnet::NodePtr node_;
    bool nodeStopped_ = false;
    std::atomic<bool> timecodeActive_{false};
    std::atomic<SteadyTime::rep> lastTimecode_{0};
    std::atomic<bool> wasZeroTimecode_{true};

    ContextPtr ctx_;
    CancelRegistration cancelReg_;
    WaitGroup wg_;

    std::mutex silenceMutex_;  // guards silenceTimer_ and stopped_
    std::shared_ptr<TimerHandle> silenceTimer_;
    bool stopped_ = false;

    std::mutex monitorMu_;  // guards the monitor's timer and state
    std::shared_ptr<TimerHandle> monitorTimer_;
    bool monitorRunning_ = false;  // counted in wg_
    bool monitorInTick_ = false;   // a tick is running; it ends the monitor if asked meanwhile
    bool monitorEnding_ = false;
};

}  // namespace lumitrove::lor
