#include "internal/core/xschedule/osc_listener.hpp"

#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/core/fpp/listener_support.hpp"
#include "internal/core/fpp/preload.hpp"
#include "internal/core/health/health.hpp"
#include "internal/core/runtime/task.hpp"
#include "internal/core/runtime/ip_address.hpp"

namespace lumitrove::xschedule {

namespace asio = boost::asio;
using asio::ip::udp;

PreloadExecutor::PreloadExecutor(const OscDeps& deps) : scheduler_(deps.scheduler) {
    state_->log = deps.log;
    state_->sender = deps.sender;
    state_->media = deps.media;
    state_->nextSong = deps.nextSong;
}

PreloadExecutor::~PreloadExecutor() {
    std::lock_guard lk(state_->mu);
    state_->alive = false;
    if (state_->pending) state_->pending->stop();
    state_->pending.reset();
}

void PreloadExecutor::Execute() {
    std::lock_guard lk(state_->mu);
    if (state_->pending) state_->pending->stop();
    // Weak: the state holds this timer's handle, and a scheduler may keep a stopped timer's
    // action, so a strong capture would keep the state (and its logger) alive for ever.
    state_->pending = scheduler_->after(kDelay, [weak = std::weak_ptr<State>(state_)] {
        auto state = weak.lock();
        if (!state) return;
        // Held throughout, so the executor's destruction waits for a preload under way.
        std::lock_guard lk2(state->mu);
        if (!state->alive) return;
        state->pending.reset();
        auto name = state->nextSong ? state->nextSong->get() : std::string();
        auto hash = name.empty() ? std::string() : state->media->retrieveHash(name);
        if (!hash.empty()) fpp::preloadMediaFile(state->log, *state->sender, hash, name);
    });
}

std::shared_ptr<OscListener> OscListener::create(OscDeps deps) {
    return std::shared_ptr<OscListener>(new OscListener(std::move(deps)));
}

OscListener::OscListener(OscDeps deps) : d_(std::move(deps)), sock_(d_.io), preloadExecutor_(d_) {}

OscListener::~OscListener() {
    std::lock_guard lk(mutex_);
    for (const auto& timer : {shortTimer_, longTimer_, syncTicker_})
        if (timer) timer->stop();
}

double OscListener::receiptTime() const { return fpp::millisecondsSince(*d_.clock, d_.processStart); }

std::string OscListener::currentFile() const {
    std::lock_guard lk(mutex_);
    return state_.filename;
}

asio::awaitable<void> OscListener::run(std::shared_ptr<OscListener> self, ContextPtr ctx) {
    {
        std::lock_guard lk(self->mutex_);
        self->resetShortTimer();
        self->resetLongTimer();
    }
    auto& log = self->d_.log;
    const std::string address = self->d_.address + ":" + std::to_string(self->d_.port);
    log.info("Starting OSC server", "address", address);
    boost::system::error_code ec;
    const auto parsed = parseIPAddress(self->d_.address);
    const auto ip = parsed.value_or(asio::ip::address{});
    if (!parsed) ec = asio::error::invalid_argument;
    if (!ec) self->sock_.open(ip.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) self->sock_.bind({ip, self->d_.port}, ec);
    if (ec) {
        log.error("Failed to start OSC server", "error", ec.message());
        co_return;
    }
    self->boundPort_ = self->sock_.local_endpoint(ec).port();
    auto reg = fpp::cancelSocketWith(ctx, self, &OscListener::sock_);
    udp::endpoint from;
    while (!ctx->cancelled()) {
        auto [rec, n] = co_await self->sock_.async_receive_from(asio::buffer(self->buf_), from,
                                                                asio::as_tuple(asio::use_awaitable));
        if (ctx->cancelled()) break;
        if (rec) {
            // One failed read must not end the listener; pace a socket that keeps failing.
            log.error("Error reading OSC packet", "error", rec.message());
            co_await sleepFor(ctx, std::chrono::milliseconds(100));
            continue;
        }
        if (n == 0) continue;
        double ts = self->receiptTime();
        auto packet = decodeOscPacket(std::span<const uint8_t>(self->buf_.data(), n));
        if (!packet) {
            log.debug("Failed to decode OSC packet", "error", packet.error());
            continue;
        }
        postTask(self->d_.io, "handleOscMessage", log,
                 [self, p = std::move(*packet), ts] { self->handleOscMessage(p, ts); });
    }
}

void OscListener::handleOscMessage(const OscPacket& packet, double receiptMs) {
    auto& log = d_.log;
    const auto* msg = std::get_if<OscMessage>(&packet.content);
    if (!msg) {
        log.info("Got unknown OSC message type");
        return;
    }
    if (msg->arguments.size() != 1) {
        log.error("Argument length should be 1");
        return;
    }
    const auto* arg = std::get_if<float>(&msg->arguments[0]);
    if (!arg) {
        log.error("Expected float32 argument for elapsed seconds");
        return;
    }
    // NaN or infinity is no position; the cloud's player would only be confused by it.
    if (!std::isfinite(*arg)) {
        log.error("Expected float32 argument for elapsed seconds", "value", static_cast<double>(*arg));
        return;
    }
    const double elapsed = static_cast<double>(*arg);
    const std::string name = fpp::getFileName(msg->address);
    if (auto* h = d_.health) {
        const auto now = d_.clock->now();
        h->timecode().record(now, elapsed, health::kMessageFrameSeconds, -1);
        h->position(elapsed, now);
    }

    std::unique_lock lk(mutex_);
    lastTime_ = elapsed;
    lastTimestamp_ = receiptMs;
    if (name != state_.filename) {
        log.debug("New Song Detected", "New Song", name, "Old Song", state_.filename);
        std::string old = state_.filename;
        // Recorded now, so a second message for the same new file counts as the same song.
        state_.filename = name;
        state_.commandSent = true;
        if (!old.empty()) {
            state_.stopping = true;
            state_.switching = true;
        }
        lk.unlock();
        if (!old.empty()) handleCommand(old, "Stop");
        lk.lock();
        state_.stopping = false;
        state_.switching = false;
        stopSyncTicker();
        startSyncTicker(name);
        preloadExecutor_.Execute();
        lk.unlock();
        if (d_.health) d_.health->songStarted(name, d_.media->retrieveHash(name), 0);
        handleCommand(name, "Start");
        handleSync(name, elapsed, receiptMs);
        lk.lock();
    }
    resetShortTimer();
    resetLongTimer();
}

void OscListener::handleSync(const std::string& file, double elapsedSeconds, double receiptMs) {
    auto& log = d_.log;
    log.debug("handleSync called", "Media File", file, "Elapsed Seconds", elapsedSeconds, "Timestamp", receiptMs);
    auto hash = d_.media->retrieveHash(file);
    if (hash.empty()) {
        log.warn("Got sync message for media file not in cache. Dropping message.", "media file", file);
        return;
    }
    fpp::sendPositionReport(log, *d_.sender, hash, elapsedSeconds, receiptMs);
}

void OscListener::handleCommand(const std::string& file, const std::string& command) {
    auto& log = d_.log;
    log.debug("handleCommand called", "Media File", file, "Command", command);
    auto hash = d_.media->retrieveHash(file);
    if (hash.empty()) {
        log.warn("Got cmd message for media file not in cache. Dropping message.", "media file", file, "command",
                 command);
        return;
    }
    fpp::queueCommandReport(log, *d_.sender, hash, command);
}

void OscListener::startSyncTicker(const std::string& name) {
    stopSyncTicker();
    tickerRunning_ = true;
    scheduleTick(name, ++tickerGeneration_);
    d_.log.debug("Started sync ticker", "mediaFile", name);
}

void OscListener::scheduleTick(const std::string& name, uint64_t generation) {
    std::weak_ptr<OscListener> weak = weak_from_this();
    syncTicker_ = d_.scheduler->after(kSyncInterval, [weak, name, generation] {
        auto self = weak.lock();
        if (!self) return;
        double elapsed, ts;
        {
            std::lock_guard lk(self->mutex_);
            if (!self->tickerRunning_ || self->tickerGeneration_ != generation) return;
            elapsed = self->lastTime_;
            ts = self->lastTimestamp_;
            self->scheduleTick(name, generation);
        }
        self->handleSync(name, elapsed, ts);
    });
}

void OscListener::stopSyncTicker() {
    if (!tickerRunning_) return;
    if (syncTicker_) syncTicker_->stop();
    syncTicker_.reset();
    tickerRunning_ = false;
    ++tickerGeneration_;
    d_.log.debug("Stopped sync ticker");
}

void OscListener::resetShortTimer() {
    if (shortTimer_) shortTimer_->stop();
    std::weak_ptr<OscListener> weak = weak_from_this();
    const uint64_t generation = ++shortGeneration_;
    shortTimer_ = d_.scheduler->after(kShortIdle, [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lk(self->mutex_);
            if (self->shortGeneration_ != generation) return;
            self->shortTimer_.reset();
        }
        self->handleShortIdle();
    });
    d_.log.debug("Short idle timer reset", "timeout", kShortIdle);
}

void OscListener::resetLongTimer() {
    if (longTimer_) longTimer_->stop();
    // Its expiry does nothing; it only marks a long quiet stretch.
    longTimer_ = d_.scheduler->after(kLongIdle, [] {});
    d_.log.debug("Long idle timer reset", "timeout", kLongIdle);
}

void OscListener::handleShortIdle() {
    auto& log = d_.log;
    log.debug("Handling short idle state (500ms of no messages)");
    std::unique_lock lk(mutex_);
    if (state_.filename.empty() || state_.stopping || state_.switching || !state_.commandSent) {
        log.debug("Short idle timeout reached, but no song to stop, stop already in progress, or switching");
        return;
    }
    const std::string song = state_.filename;
    log.debug("Short idle timeout reached, preparing to stop current song", "song", song);
    state_.stopping = true;
    stopSyncTicker();
    lk.unlock();
    handleCommand(song, "Stop");
    if (d_.health) d_.health->songStopped();
    lk.lock();
    // A message for another song may have arrived while the Stop was sent; its state stays.
    if (state_.filename == song && state_.stopping) state_ = songState{};
}

std::shared_ptr<OscListener> initOsc(Runtime& runtime, Logger log, cloud::MessageSender& sender,
                                     const MediaLookup& media, NextSongSlot* nextSong, ContextPtr ctx,
                                     health::Health* health) {
    OscDeps d;
    d.io = runtime.executor();
    d.log = log;
    d.sender = &sender;
    d.media = &media;
    d.nextSong = nextSong;
    d.health = health;
    d.schedulerOwner = makeAsioScheduler(runtime.executor(), log, "osc timer");
    d.scheduler = d.schedulerOwner.get();
    auto listener = OscListener::create(std::move(d));
    spawnTask(runtime.executor(), "initOsc", log, listener->start(std::move(ctx)));
    return listener;
}

}  // namespace lumitrove::xschedule
