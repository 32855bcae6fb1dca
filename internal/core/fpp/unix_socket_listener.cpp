#include "internal/core/fpp/unix_socket_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/core/fpp/listener_support.hpp"
#include "internal/core/fpp/multisync.hpp"
#include "internal/core/fpp/playlist.hpp"
#include "internal/core/fpp/preload.hpp"
#include "internal/core/health/health.hpp"
#include "internal/core/runtime/task.hpp"
#include "internal/platform/local_datagram.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove::fpp {

namespace asio = boost::asio;

std::filesystem::path defaultSocketPath() {
    auto v = platform::getEnv("LUMITROVE_FPP_SOCKET");
    return v && !v->empty() ? platform::pathFromUtf8(*v) : std::filesystem::path(u8"/tmp/VIREL");
}

Status removeSocketPath(const std::filesystem::path& path) { return platform::removeTreeNoFollow(path); }

std::shared_ptr<UnixSocketListener> UnixSocketListener::NewUnixSocketListener(FppDeps deps,
                                                                              std::filesystem::path path) {
    std::shared_ptr<UnixSocketListener> l(new UnixSocketListener(std::move(deps), std::move(path)));
    l->bind();
    return l;
}

UnixSocketListener::UnixSocketListener(FppDeps deps, std::filesystem::path path)
    : d_(std::move(deps)), path_(std::move(path)) {}

UnixSocketListener::~UnixSocketListener() {
    if (followerCtx_) followerCtx_->cancel();
    if (follower_.joinable()) follower_.join();
    std::lock_guard lk(idleMu_);
    if (idleTimer_) idleTimer_->stop();
}

void UnixSocketListener::bind() {
    if (auto err = removeSocketPath(path_)) d_.log.warn("Failed to remove filesystem path for unix socket", "error", *err);
    auto sock = platform::bindLocalDatagram(d_.io, path_);
    if (!sock) {
        d_.log.error("Failed to listen to unix socket", "error", sock.error());
        return;
    }
    sock_ = std::move(*sock);
    bound_ = true;
}

double UnixSocketListener::receiptTime() const { return millisecondsSince(*d_.clock, d_.processStart); }

asio::awaitable<void> UnixSocketListener::run(std::shared_ptr<UnixSocketListener> self, ContextPtr ctx) {
    self->resetIdleTimer();
    self->followerCtx_ = ctx->child();
    self->follower_ = std::thread([l = self.get(), fctx = self->followerCtx_] {
        try {
            l->listenForRFMessages(fctx);
        } catch (...) {
            l->d_.log.error("PANIC in listenForRFMessages", "error", describeException(std::current_exception()));
        }
    });

    if (!self->bound_) {
        co_await waitCancelled(ctx);
        co_return;
    }
    auto reg = ctx->onCancel([weak = std::weak_ptr<UnixSocketListener>(self)] {
        if (auto l = weak.lock()) l->sock_->cancel();
    });
    auto& log = self->d_.log;
    while (!ctx->cancelled()) {
        auto [ec, n] = co_await self->sock_->receive(asio::buffer(self->buf_));
        if (ctx->cancelled()) break;
        if (ec) {
            log.error("Error reading from Unix socket", "error", ec.message());
            // A socket that keeps failing must not spin a core.
            co_await sleepFor(ctx, std::chrono::milliseconds(100));
            continue;
        }
        double ts = self->receiptTime();
        std::string datagram(self->buf_.data(), n);
        postTask(self->d_.io, "handleMessage", log,
                 [self, datagram = std::move(datagram), ts] { self->handleMessage(datagram, ts); });
    }
}

void UnixSocketListener::resetIdleTimer() {
    std::lock_guard lk(idleMu_);
    if (idleFired_) return;
    if (idleTimer_) idleTimer_->stop();
    std::weak_ptr<UnixSocketListener> weak = weak_from_this();
    idleTimer_ = d_.scheduler->after(kIdleTimeout, [weak] {
        if (auto self = weak.lock()) self->handleIdle();
    });
}

void UnixSocketListener::handleIdle() {
    {
        std::lock_guard lk(idleMu_);
        idleFired_ = true;
        idleTimer_.reset();
    }
    d_.log.info("Unix socket is idle");
}

void UnixSocketListener::handleMessage(const std::string& datagram, double receiptMs) {
    resetIdleTimer();
    handleMultisync(datagram, receiptMs);
}

void UnixSocketListener::handleMultisync(const std::string& datagram, double receiptMs) {
    auto parsed = parseMultisync(datagram);
    if (auto* r = std::get_if<Rejected>(&parsed)) {
        d_.log.log(r->level, r->message, r->key, r->value);
    } else if (auto* c = std::get_if<MediaCommand>(&parsed)) {
        handleCommand(c->file, c->command);
    } else if (auto* s = std::get_if<MediaSync>(&parsed)) {
        handleSync(s->file, s->position, receiptMs);
    } else if (auto* p = std::get_if<PlaylistUpdate>(&parsed)) {
        // The look-ahead waits on FPP's API, so it runs where blocking is allowed.
        auto receivedAt = d_.clock->now();
        auto self = shared_from_this();
        postTask(d_.blocking, "handlePlaylistUpdate", d_.log, [self, u = *p, receivedAt] {
            self->handlePlaylistUpdate(u.playlist, u.section, u.index, receivedAt);
        });
    }
}

void UnixSocketListener::handleSync(const std::string& file, float position, double receiptMs) {
    {
        std::lock_guard lk(songMu_);
        currentSong_ = file;
    }
    if (auto* h = d_.health) {
        const auto now = d_.clock->now();
        h->timecode().record(now, position, health::kMessageFrameSeconds, -1);
        h->position(position, now);
    }
    auto hash = d_.media->retrieveHash(file);
    if (hash.empty()) {
        d_.log.warn("Got sync message for media file not in cache.  Dropping message.", "media file", file);
        return;
    }
    fpp::sendPositionReport(d_.log, *d_.sender, hash, static_cast<double>(position), receiptMs);
}

void UnixSocketListener::handleCommand(const std::string& file, const std::string& command) {
    if (command == "Stop") {
        std::lock_guard lk(songMu_);
        currentSong_.clear();
    }
    auto hash = d_.media->retrieveHash(file);
    if (auto* h = d_.health) {
        if (command == "Start") h->songStarted(file, hash, 0);
        if (command == "Stop") h->songStopped();
    }
    if (hash.empty()) {
        d_.log.log(command == "Start" ? Level::Debug : Level::Warn,
                   "Got cmd message for media file not in cache.  Dropping message.", "media file", file, "command",
                   command);
        return;
    }
    fpp::queueCommandReport(d_.log, *d_.sender, hash, command);
}

std::string UnixSocketListener::currentSong() const {
    std::lock_guard lk(songMu_);
    return currentSong_;
}

void UnixSocketListener::handlePlaylistUpdate(const std::string& playlist, const std::string& section, int64_t index,
                                              SteadyTime receivedAt) {
    PlaylistFetcher fetch = [this](const std::string& name) { return getPlaylist(d_.api, name); };
    auto songs = getNextSongs(fetch, playlist, section, index);
    if (!songs) {
        d_.log.info("Failed to get next song from playlist", "Error", songs.error());
        return;
    }
    if (songs->empty()) {
        d_.log.debug("No next songs found");
        return;
    }
    d_.log.debug("Next song found", "Next song(s)", *songs);
    std::vector<std::string> hashes;
    for (const auto& name : *songs) hashes.push_back(d_.media->retrieveHash(name));
    // Counted from receipt, so a slow API does not push the preload later.
    auto wait = std::chrono::duration_cast<Duration>(kPreloadDelay) - (d_.clock->now() - receivedAt);
    if (wait < Duration::zero()) wait = Duration::zero();
    std::weak_ptr<UnixSocketListener> weak = weak_from_this();
    d_.scheduler->after(wait, [weak, hashes = std::move(hashes), first = songs->front()] {
        if (auto self = weak.lock()) sendPreload(self->d_.log, *self->d_.sender, hashes, first);
    });
}

void UnixSocketListener::listenForRFMessages(ContextPtr ctx) {
    LineFollower follower(d_.rfLogPath);
    if (auto err = follower.start()) {
        d_.log.warn("Failed to tail RF file", "Error", *err);
        return;
    }
    while (!ctx->cancelled()) {
        auto polled = follower.poll();
        for (const auto& e : polled.errors)
            if (d_.plain) d_.plain->print("Error reading line: " + e.message());
        for (const auto& line : polled.lines) {
            if (ctx->cancelled()) return;
            auto name = extractSequenceName(line);
            if (name) preloadSequence(*name);
        }
        if (ctx->waitFor(d_.rfPollInterval)) return;
    }
}

void UnixSocketListener::preloadSequence(const std::string& sequenceName) {
    auto resp = d_.api.get("/api/sequence/" + escapePathSegment(sequenceName) + "/meta");
    if (!resp) {
        d_.log.debug("Error making GET request", "Error", resp.error());
        return;
    }
    if (resp->status == 200) {
        if (resp->bodyError) {
            d_.log.debug("Error reading response body", "Error", *resp->bodyError);
            return;
        }
        auto meta = parseSequenceMetaJson(resp->body);
        if (!meta) {
            d_.log.debug("Error parsing JSON response", "Error", meta.error());
            return;
        }
        auto base = getFileName(meta->Mf);
        preloadMediaFile(d_.log, *d_.sender, d_.media->retrieveHash(base), base);
        return;
    }
    d_.log.debug("Received non-OK HTTP status");
    preloadMediaFile(d_.log, *d_.sender, d_.media->getHashFromMediaFileNameIgnoreExten(sequenceName), sequenceName);
}

std::shared_ptr<UnixSocketListener> initUnixSocket(Runtime& runtime, Logger log, PlainLogger* plain,
                                                   cloud::MessageSender& sender, const MediaLookup& media,
                                                   ContextPtr ctx, health::Health* health) {
    FppDeps d;
    d.io = runtime.executor();
    d.blocking = runtime.blocking().get_executor();
    d.log = log;
    d.plain = plain;
    d.sender = &sender;
    d.media = &media;
    d.schedulerOwner = makeAsioScheduler(runtime.executor(), log, "fpp timer");
    d.scheduler = d.schedulerOwner.get();
    d.health = health;
    auto listener = UnixSocketListener::NewUnixSocketListener(std::move(d));
    spawnTask(runtime.executor(), "initUnixSocket", log, listener->start(std::move(ctx)));
    return listener;
}

}  // namespace lumitrove::fpp
