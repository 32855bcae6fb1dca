#include "internal/core/lor/timecode_listener.hpp"

#include <cstdio>

#include "internal/core/runtime/task.hpp"
#include "internal/core/runtime/ip_address.hpp"

namespace lumitrove::lor {

namespace asio = boost::asio;

std::string FormatTimecode(const TimecodeEvent& e) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", e.Hours, e.Minutes, e.Seconds, e.Frames);
    return buf;
}

bool isZeroTimecode(const TimecodeEvent& e) {
    return e.Hours == 0 && e.Minutes == 0 && e.Seconds == 0 && e.Frames == 0;
}

namespace {

Error cidrError(std::string_view text) { return Error("invalid CIDR address: " + std::string(text)); }

// The first `prefix` bits of the address bytes, the rest cleared.
template <size_t N>
std::array<unsigned char, N> masked(std::array<unsigned char, N> bytes, int prefix) {
    for (size_t i = 0; i < N; ++i) {
        int bits = prefix - int(i) * 8;
        if (bits >= 8) continue;
        bytes[i] = bits <= 0 ? 0 : static_cast<unsigned char>(bytes[i] & (0xff << (8 - bits)));
    }
    return bytes;
}

std::optional<asio::ip::address_v4> asV4(const asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4();
    if (a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return std::nullopt;
}

}  // namespace

Result<IPNetwork> parseCIDR(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos || slash + 1 == text.size() || text.size() - slash - 1 > 3)
        return cidrError(text);
    std::string_view addrText = text.substr(0, slash);
    std::string_view prefixText = text.substr(slash + 1);
    int prefix = 0;
    for (char c : prefixText) {
        if (c < '0' || c > '9') return cidrError(text);
        prefix = prefix * 10 + (c - '0');
    }
    if (addrText.find('%') != std::string_view::npos) return cidrError(text);  // no zone in a network
    auto addr = parseIPAddress(addrText);
    if (!addr) return cidrError(text);
    if (addr->is_v4()) {
        if (prefix > 32) return cidrError(text);
        return IPNetwork{asio::ip::address_v4(masked(addr->to_v4().to_bytes(), prefix)), prefix};
    }
    if (prefix > 128) return cidrError(text);
    return IPNetwork{asio::ip::address_v6(masked(addr->to_v6().to_bytes(), prefix)), prefix};
}

bool IPNetwork::contains(const asio::ip::address& a) const {
    if (ip.is_v4()) {
        auto v4 = asV4(a);
        return v4 && masked(v4->to_bytes(), prefix) == ip.to_v4().to_bytes();
    }
    return a.is_v6() && masked(a.to_v6().to_bytes(), prefix) == ip.to_v6().to_bytes();
}

ArtNetListener::ArtNetListener(LORConfig config, ArtNetListenerDeps deps)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      ownScheduler_(deps_.scheduler ? nullptr : makeAsioScheduler(deps_.executor, deps_.log, "timecode timer")),
      scheduler_(deps_.scheduler ? *deps_.scheduler : *ownScheduler_),
      clock_(scheduler_.clock()),
      log_(deps_.log) {
    if (!deps_.listInterfaces) deps_.listInterfaces = platform::listInterfaces;
    if (!deps_.nodeLogger) deps_.nodeLogger = [] { return artnet::newQuietArtNetLogger(); };
    if (!deps_.portOwner) deps_.portOwner = platform::udpPortOwner;
}

ArtNetListener::~ArtNetListener() {
    // A listener dropped without Stop must not leave its node holding the port. Nothing here waits:
    // the tasks that hold the listener have ended, and timers and packet tasks hold it only weakly.
    if (node_) node_->Stop();
    if (silenceTimer_) silenceTimer_->stop();
    if (monitorTimer_) monitorTimer_->stop();
}

artnet::NodePtr ArtNetListener::node() const {
    std::lock_guard lock(nodeMu_);
    return node_;
}

Status ArtNetListener::Start(const ContextPtr& parent) {
    ctx_ = Context::withParent(parent);

    auto network = parseCIDR(config_.ArtNetInterface);
    if (!network) return network.error().wrap("invalid ArtNet interface");
    auto interfaces = deps_.listInterfaces();
    if (!interfaces) return interfaces.error().wrap("error getting interface addresses");

    std::optional<asio::ip::address> chosen;
    for (const auto& itf : *interfaces) {
        for (const auto& a : itf.addresses) {
            auto ip = parseIPAddress(a.address);
            if (ip && network->contains(*ip)) {
                chosen = *ip;
                break;
            }
        }
        if (chosen) break;
    }
    if (!chosen) return Error("no suitable interface found for network " + config_.ArtNetInterface);

    auto node = artnet::NewNode(deps_.executor, "Lumitrove-LOR", artnet::StyleCode::Node, *chosen, deps_.nodeLogger(),
                                deps_.nodeOptions);
    std::weak_ptr<ArtNetListener> weak = weak_from_this();
    node->RegisterCallback(artnet::OpTimeCode, [weak](const artnet::Packet& p) {
        if (auto self = weak.lock()) self->gotTimeCode(p);
    });
    {
        std::lock_guard lock(nodeMu_);
        node_ = node;
    }

    wg_.add(1);
    postTask(deps_.executor, "ArtNet node start", log_, [self = shared_from_this(), node] {
        struct Done {
            WaitGroup& wg;
            ~Done() { wg.done(); }
        } done{self->wg_};
        std::lock_guard lock(self->nodeMu_);
        // After Stop nothing would close a node started now, and it would keep the port.
        if (self->nodeStopped_) return;
        if (auto err = node->Start()) {
            self->log_.error("ArtNet node failed to start", "error", *err);
            self->reportPortTaken(node->bindError());
        }
    });

    wg_.add(1);
    {
        std::lock_guard lock(monitorMu_);
        monitorRunning_ = true;
        monitorTimer_ = scheduler_.after(kMonitorPeriod, [weak] {
            if (auto self = weak.lock()) self->monitorTimerFired();
        });
    }
    cancelReg_ = ctx_->onCancel([weak] {
        if (auto self = weak.lock()) self->endMonitor();
    });

    log_.info("ArtNet timecode listener started", "interface", config_.ArtNetInterface, "ip", chosen->to_string());
    return ok();
}

void ArtNetListener::reportPortTaken(const boost::system::error_code& bindError) {
    // Windows refuses a bind next to an exclusive holder with "access denied", not "in use".
    if (bindError != asio::error::address_in_use && bindError != asio::error::access_denied) return;
    const auto port = static_cast<int64_t>(deps_.nodeOptions.listenPort);
    auto owner = deps_.portOwner(deps_.nodeOptions.listenPort);
    if (owner && !owner->program.empty()) {
        log_.error("ArtNet port is taken by another program, no timecode can be received", "port", port, "program",
                   owner->program, "pid", static_cast<int64_t>(owner->pid));
    } else {
        log_.error("ArtNet port is taken by another program, no timecode can be received", "port", port);
    }
}

void ArtNetListener::callGuarded(const std::shared_ptr<const std::function<void()>>& fn, std::string_view panicMessage) {
    if (!fn) return;
    try {
        (*fn)();
    } catch (...) {
        log_.error(panicMessage, "error", describeException(std::current_exception()));
    }
}

void ArtNetListener::gotTimeCode(const artnet::Packet& packet) {
    const auto* tc = std::get_if<artnet::ArtTimeCode>(&packet);
    if (!tc) return;
    TimecodeEvent event{tc->Hours, tc->Minutes, tc->Seconds, tc->Frames, tc->Type, clock_.now()};
    const bool zero = isZeroTimecode(event);

    // One exchange, so two packets handled at once cannot both see the same previous state.
    const bool previousZero = wasZeroTimecode_.exchange(zero);
    timecodeActive_.store(true);
    lastTimecode_.store(event.Timestamp.time_since_epoch().count());
    resetSilenceTimer();

    if (auto handler = timecodeHandler.load()) {
        try {
            (*handler)(event);
        } catch (...) {
            log_.error("PANIC in timecode handler", "error", describeException(std::current_exception()), "timecode",
                       FormatTimecode(event));
        }
    }

    if (previousZero && !zero) {
        log_.info("Detected timecode transition from 00:00:00 to active timecode - triggering API status check",
                  "newTimecode", FormatTimecode(event));
        callGuarded(apiTrigger.load(), "PANIC in API trigger");
        return;
    }
    if (!previousZero && zero) {
        log_.info("Detected timecode transition from active to 00:00:00 - possible song end or show stop",
                  "previouslyActive", true);
        callGuarded(stopHandler.load(), "PANIC in stop handler");
    }
}

void ArtNetListener::resetSilenceTimer() {
    std::weak_ptr<ArtNetListener> weak = weak_from_this();
    std::lock_guard lock(silenceMutex_);
    if (silenceTimer_) silenceTimer_->stop();
    if (stopped_) return;  // a packet task that outlives Stop arms nothing
    silenceTimer_ = scheduler_.after(kSilenceTimeout, [weak] {
        if (auto self = weak.lock()) self->silenceTimerFired();
    });
}

void ArtNetListener::silenceTimerFired() {
    // exchange: the timer and the monitor never both report the same silence.
    if (!timecodeActive_.exchange(false)) return;
    log_.info("ArtNet timecode silence detected - sending stop command");
    callGuarded(stopHandler.load(), "PANIC in stop handler (silence)");
}

void ArtNetListener::monitorSilence() {
    const auto last = SteadyTime(SteadyTime::duration(lastTimecode_.load()));
    if (clock_.now() - last <= kMonitorThreshold || !timecodeActive_.exchange(false)) return;
    log_.info("Extended ArtNet timecode silence detected - sending stop command");
    // An escaped failure here would unwind through the executor's thread; log it and keep watching.
    callGuarded(stopHandler.load(), "PANIC in silence monitor");
}

void ArtNetListener::monitorTimerFired() {
    {
        std::lock_guard lock(monitorMu_);
        if (!monitorRunning_) return;  // ended while this run was on its way
        monitorInTick_ = true;
    }
    monitorSilence();
    std::weak_ptr<ArtNetListener> weak = weak_from_this();
    std::lock_guard lock(monitorMu_);
    monitorInTick_ = false;
    if (monitorEnding_) {
        monitorRunning_ = false;
        wg_.done();
        return;
    }
    monitorTimer_ = scheduler_.after(kMonitorPeriod, [weak] {
        if (auto self = weak.lock()) self->monitorTimerFired();
    });
}

void ArtNetListener::endMonitor() {
    std::lock_guard lock(monitorMu_);
    if (!monitorRunning_ || monitorEnding_) return;
    monitorEnding_ = true;
    if (monitorTimer_) monitorTimer_->stop();
    // A tick in progress marks the monitor done when it finishes; otherwise it ends here.
    if (!monitorInTick_) {
        monitorRunning_ = false;
        wg_.done();
    }
}

Status ArtNetListener::Stop() {
    if (ctx_) ctx_->cancel();
    {
        std::lock_guard lock(silenceMutex_);
        stopped_ = true;
        if (silenceTimer_) silenceTimer_->stop();
        silenceTimer_.reset();
    }
    artnet::NodePtr n;
    {
        std::lock_guard lock(nodeMu_);
        nodeStopped_ = true;
        n = node_;
    }
    if (n) n->Stop();
    wg_.wait();
    log_.info("ArtNet listener stopped");
    return ok();
}

}  // namespace lumitrove::lor
