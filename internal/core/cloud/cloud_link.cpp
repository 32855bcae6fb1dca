#include "internal/core/cloud/cloud_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdio>
#include <cstring>
#include <future>
#include <random>

#include "internal/core/cloud/codec.hpp"
#include "internal/core/cloud/endpoints.hpp"
#include "internal/core/health/health.hpp"
#include "internal/core/runtime/task.hpp"
#include "internal/platform/std_io.hpp"

namespace lumitrove::cloud {

namespace websocket = beast::websocket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Duration backoffDelay(int attempt, int jitterMs) {
    using namespace std::chrono;
    // 2^4 s already exceeds the cap, so larger attempts never shift out of range.
    seconds base = attempt >= 4 ? seconds(15) : std::min(seconds(1LL << std::max(attempt, 0)), seconds(15));
    return base + milliseconds(jitterMs);
}

Duration disconnectWait(double seconds) {
    // Written so NaN falls to the first branch: a converted NaN or an out-of-range value is
    // undefined behaviour, and in practice a wait far in the past, which would reconnect at once.
    if (!(seconds > 0)) return Duration::zero();
    if (seconds >= std::chrono::duration<double>(kLongestAway).count()) return kLongestAway;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

namespace {

SleepFn realSleep() {
    return [](ContextPtr ctx, Duration d) { return sleepFor(std::move(ctx), d); };
}

std::function<int()> seededJitter() {
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    auto mu = std::make_shared<std::mutex>();
    return [engine, mu] {
        std::lock_guard g(*mu);
        return std::uniform_int_distribution<int>(0, 999)(*engine);
    };
}

std::string closeText(const websocket::close_reason& r) {
    std::string s = "websocket: close " + std::to_string(r.code);
    if (!r.reason.empty()) s += ": " + std::string(r.reason.c_str());
    return s;
}

// Counts the file as streamed once its whole message went out.
asio::awaitable<Status> countStreamed(std::function<asio::awaitable<Status>(MessageWriter&)> run, MessageWriter& w,
                                      health::LinkMonitor* monitor) {
    Status st = co_await run(w);
    if (!st) monitor->fileStreamed();
    co_return st;
}

std::string formatSkew(double skew) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3fms", skew);
    return buf;
}

}  // namespace

CloudLink::CloudLink(asio::any_io_executor ex, asio::thread_pool& blocking, asio::any_io_executor fileWork,
                     TokenSource settings, Logger log, const Clock& clock, CloudLinkOptions opts)
    : ex_(ex),
      blocking_(blocking),
      fileWork_(std::move(fileWork)),
      settings_(std::move(settings)),
      log_(std::move(log)),
      clock_(clock),
      opts_(std::move(opts)),
      queue_(ex, log_, sendLock_,
             SendQueue::Hooks{[this] { return currentWriter(); }, [this] { return connected_.load(); },
                              opts_.health ? &opts_.health->link() : nullptr}) {
    if (opts_.url.empty()) opts_.url = connectorUrl();
    if (opts_.timeServerUrl.empty()) opts_.timeServerUrl = timeServerUrl(timeServer());
    if (!opts_.jitter) opts_.jitter = seededJitter();
    if (!opts_.sleep) opts_.sleep = realSleep();
    if (!opts_.tls) opts_.tls = makeClientTlsContext();
    if (!opts_.env) opts_.env = processEnv;
    if (!opts_.deadlines) {
        ownDeadlines_ = makeAsioScheduler(ex_, log_, "handshake deadline");
        opts_.deadlines = ownDeadlines_.get();
    }
}

CloudLink::~CloudLink() {
    lifetime_->cancel();
    {
        std::lock_guard g(timerMu_);
        if (reconnectTimer_) reconnectTimer_->cancel();
    }
    closeWs();
}

void CloudLink::onBlocking(std::string name, std::function<void()> fn) {
    postTask(blocking_.get_executor(), std::move(name), log_, std::move(fn));
}

void CloudLink::noteClosed(int code, std::string_view reason) {
    if (opts_.health) opts_.health->link().closed(clock_.now(), code, reason);
}

std::shared_ptr<MessageWriter> CloudLink::currentWriter() {
    std::lock_guard g(connMu_);
    return current_;
}

// ---- opening and closing ----

void CloudLink::openWs() {
    std::lock_guard opening(closeMu_);
    {
        std::lock_guard g(timerMu_);
        if (reconnectTimer_) {
            reconnectTimer_->cancel();
            reconnectTimer_.reset();
        }
    }
    sendLock_.lockBlocking();
    struct Unlock {
        SendLock& l;
        ~Unlock() { l.unlock(); }
    } unlock{sendLock_};
    std::lock_guard g(ctxMu_);
    if (connCtx_) {
        log_.warn("WebSocket is already open");
        return;
    }
    keepWsClosed_ = false;
    connCtx_ = Context::withParent(lifetime_);
    connWg_ = std::make_shared<WaitGroup>();
    connWg_->add();
    auto wg = connWg_;
    spawnTask(ex_, "connectWs", log_, connectWs(connCtx_, wg), [wg] { wg->done(); });
}

void CloudLink::closeWs() {
    std::lock_guard closing(closeMu_);
    if (keepWsClosed_) {
        log_.debug("closeWs called, but WebSocket is already closed.");
        return;
    }
    keepWsClosed_ = true;
    ContextPtr ctx;
    std::shared_ptr<WaitGroup> wg;
    {
        std::lock_guard g(ctxMu_);
        ctx = connCtx_;
        wg = connWg_;
    }
    if (ctx) ctx->cancel();
    if (wg) wg->wait();
    {
        std::lock_guard g(ctxMu_);
        connCtx_.reset();
        connWg_.reset();
    }
    std::shared_ptr<WsConnection> conn;
    {
        std::lock_guard g(connMu_);
        conn = std::move(current_);
    }
    if (conn) {
        // Awaited outside the connection lock: the sender takes that lock on the connection's
        // threads, which the close frame needs.
        auto pending = asio::co_spawn(conn->executor(), conn->closeGracefully(opts_.timings.closeDeadline),
                                      asio::use_future);
        WsConnection::CloseOutcome out;
        // The close bounds itself; this only guards against an executor that no longer runs.
        if (pending.wait_for(opts_.timings.closeDeadline + std::chrono::seconds(1)) == std::future_status::ready)
            out = pending.get();
        else
            out.frame = Error("close: i/o timeout", "timeout");
        if (out.frame) log_.warn("Error sending close message to WebSocket", "error", *out.frame);
        if (out.network) log_.warn("Error closing WebSocket connection", "error", *out.network);
        noteClosed(1000, "closed by this connector");
    }
    connected_ = false;
    log_.info("WebSocket connection closed successfully.", "keepWsClosed", true);
}

void CloudLink::handleDisconnect(const std::string& reason, double seconds) {
    const Duration wait = disconnectWait(seconds);
    if (auto* h = opts_.health) {
        h->link().disReceived();
        char buf[64];
        std::snprintf(buf, sizeof buf, " (away for %g s)", seconds);
        h->event("dis", reason + buf);
    }
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait);
    log_.warn("Received disconnect message from server", "reason", reason, "duration_seconds", seconds,
              "reconnect_time", formatRFC3339Local(clock_.wallNow() + whole));
    closeWs();
    std::lock_guard g(timerMu_);
    if (reconnectTimer_) return;  // the first order stands
    auto timer = Context::withParent(lifetime_);
    reconnectTimer_ = timer;
    auto task = [](CloudLink* self, ContextPtr timer, Duration wait) -> asio::awaitable<void> {
        if (!co_await self->opts_.sleep(timer, wait)) co_return;
        {
            std::lock_guard g(self->timerMu_);
            if (self->reconnectTimer_ != timer) co_return;
            self->reconnectTimer_.reset();
        }
        self->onBlocking("reconnect timer", [self] { self->openWs(); });
    };
    spawnTask(ex_, "reconnect timer", log_, task(this, timer, wait));
}

bool CloudLink::reconnectPending() const {
    std::lock_guard g(timerMu_);
    return reconnectTimer_ != nullptr;
}

// ---- the connect loop ----

void CloudLink::dropConnection(const std::shared_ptr<WsConnection>& conn, ContextPtr readerCtx, ContextPtr keepCtx) {
    readerCtx->cancel();
    keepCtx->cancel();
    {
        std::lock_guard g(connMu_);
        conn->closeNetwork();
        if (current_ == conn) current_.reset();
    }
    connected_ = false;
}

asio::awaitable<void> CloudLink::connectWs(ContextPtr ctx, std::shared_ptr<WaitGroup> wg) {
    while (!keepWsClosed_) {
        auto [token, itf] = settings_();
        if (token.empty()) {
            log_.warn("Cannot start WebSocket without token, please add token on Lumitrove plugin config page, waiting...");
            co_return;
        }
        DialOptions dial;
        dial.url = opts_.url;
        dial.token = token;
        dial.handshakeTimeout = opts_.timings.handshakeTimeout;
        dial.readLimit = opts_.readLimit;
        dial.env = opts_.env;
        dial.deadlines = opts_.deadlines;
        std::string localText;
        if (!itf.empty() && itf != "Default") {
            auto ip = getIPv4Address(itf);
            if (!ip) {
                log_.warn("Unable to find IPv4 IP address for interface, using default interface", "interface", itf);
            } else {
                boost::system::error_code ec;
                auto addr = asio::ip::make_address(*ip, ec);
                if (ec) {
                    log_.warn("Failed to resolve local address, using default", "error", ec.message());
                } else {
                    dial.localAddress = addr;
                    localText = *ip + ":0";
                }
            }
        }
        log_.debug("Attempting to connect to WebSocket...", "localAddr", localText);
        auto out = co_await dialWs(ex_, opts_.tls, dial, clock_);

        if (out.httpStatus == 401) {
            log_.error("Authentication failed while trying to connect to websocket, stopping reconnect attempts",
                       "Server response", out.body);
            onBlocking("closeWs", [this] { closeWs(); });
            co_return;
        }
        if (!out.conn) {
            Error err = out.error.value_or(Error("unknown dial failure"));
            if (out.httpStatus != 0) err = Error(err.message() + " (HTTP status " + std::to_string(out.httpStatus) + ")");
            log_.warn("Failed to connect to WebSocket", "Error", err);
            auto delay = backoffDelay(attempts_, opts_.jitter());
            log_.info("Reconnecting", "in", delay);
            if (!co_await opts_.sleep(ctx, delay)) {
                log_.info("Context canceled during backoff, stopping connection attempts.");
                co_return;
            }
            ++attempts_;
            continue;
        }

        auto conn = out.conn;
        log_.info("Connected to WebSocket");
        connected_ = true;
        attempts_ = 0;
        if (auto* h = opts_.health; h && h->link().connected(clock_.now()))
            h->event("reconnection", "The cloud link is up again");
        out.info.ConnectedAt = clock_.now();
        {
            std::lock_guard g(connMu_);
            current_ = conn;
        }
        auto closed = Context::background();
        auto readerCtx = ctx->child();
        auto keepCtx = ctx->child();
        wg->add();
        spawnTask(conn->executor(), "readWsMessages", log_, readWsMessages(readerCtx, conn, closed), [wg, closed] {
            closed->cancel();  // a reader that failed still lets the loop reconnect
            wg->done();
        });
        wg->add();
        spawnTask(ex_, "startWsKeepalivePing", log_, startWsKeepalivePing(keepCtx, conn), [wg] { wg->done(); });

        std::string key;
        if (out.info.Certificates.empty()) {
            log_.error("Failed to find certs for connection");
        } else if (auto k = getKeyFromCerts(out.info.Certificates); !k) {
            log_.error("Failed to get key from certs", "error", k.error());
        } else {
            key = *k;
        }
        if (key.empty()) {
            // The reader is blocked on this connection; close it so closeWs's wait can end.
            dropConnection(conn, readerCtx, keepCtx);
            onBlocking("closeWs", [this] { closeWs(); });
            co_return;
        }
        wg->add();
        // On the file-work pool: closeWs waits for this task and runs on the blocking pool, so
        // queued there it could wait behind the very closes that wait for it.
        postTask(fileWork_, "postConnect", log_, [this, key, wg] {
            struct Done {
                std::shared_ptr<WaitGroup> wg;
                ~Done() { wg->done(); }
            } done{wg};
            postConnect(key);
        });

        auto either = ctx->child();
        auto reg = closed->onCancel([either] { either->cancel(); });
        co_await waitCancelled(either);
        if (!ctx->cancelled()) {
            log_.info("WebSocket connection closed, attempting to reconnect.", "was_connected", connected_.load(),
                      "connection_duration", clock_.now() - out.info.ConnectedAt);
            dropConnection(conn, readerCtx, keepCtx);
            continue;
        }
        log_.info("Context canceled, closing WebSocket connection.");
        dropConnection(conn, readerCtx, keepCtx);
        co_return;
    }
    log_.debug("WebSocket is intentionally kept closed. Exiting connectWs loop.");
}

asio::awaitable<void> CloudLink::readWsMessages(ContextPtr ctx, std::shared_ptr<WsConnection> conn, ContextPtr closed) {
    auto& ws = conn->stream();
    auto* raw = conn.get();
    ws.control_callback([raw](websocket::frame_type, beast::string_view) { raw->touch(); });
    beast::flat_buffer buf;
    while (!ctx->cancelled()) {
        buf.clear();
        auto [ec, n] = co_await ws.async_read(buf, kTuple);
        if (ec) {
            if (ctx->cancelled()) break;
            if (ec == websocket::error::closed) {
                auto code = ws.reason().code;
                std::string text = closeText(ws.reason());
                noteClosed(code, ws.reason().reason.c_str());
                if (code == websocket::close_code::normal)
                    log_.info("WebSocket closed normally", "error", text);
                else if (code == websocket::close_code::going_away || code == 1006)
                    log_.error("WebSocket read error", "error", text, "error_type", "websocket.CloseError");
                else
                    log_.error("WebSocket read error (unexpected close)", "error", text, "error_type",
                               "websocket.CloseError");
            } else {
                log_.error("WebSocket read error", "error", ec.message(), "error_type", ec.category().name());
                noteClosed(1006, ec.message());  // gone without a close frame
            }
            closed->cancel();
            co_return;
        }
        conn->touch();
        if (!ws.got_binary()) {
            log_.debug("Unexpected text message type");
            continue;
        }
        if (n == 0) {
            log_.debug("Received empty binary message");
            continue;
        }
        auto data = buf.cdata();
        auto p = static_cast<const uint8_t*>(data.data());
        uint8_t type = p[0];
        Bytes payload(p + 1, p + data.size());
        onBlocking("handleWsMessage", [this, type, payload = std::move(payload)] { handleWsMessage(type, payload); });
    }
    log_.info("Stopping readWsMessages due to context cancellation.");
}

asio::awaitable<void> CloudLink::startWsKeepalivePing(ContextPtr ctx, std::shared_ptr<WsConnection> conn) {
    bool pinging = true;
    for (;;) {
        if (!co_await opts_.sleep(ctx, opts_.timings.keepaliveInterval)) {
            log_.info("Stopping keepalive ping due to context cancellation.");
            co_return;
        }
        auto silence = clock_.now() - conn->lastReceived();
        if (silence >= opts_.timings.silenceLimit) {
            // A peer that vanished without closing TCP would otherwise leave the reader blocked
            // for many minutes while every report is lost.
            log_.error("WebSocket connection silent, treating it as broken", "silence",
                       std::chrono::duration_cast<Duration>(silence));
            conn->closeNetwork();
            co_return;
        }
        if (pinging && connected_ && !keepWsClosed_) {
            auto st = co_await asio::co_spawn(conn->executor(), conn->ping(opts_.timings.pingDeadline),
                                              asio::use_awaitable);
            if (st) {
                log_.error("WebSocket ping failed", "error", *st, "error_type", st->kind());
                pinging = false;  // the silence watch goes on
            }
        }
    }
}

void CloudLink::postConnect(const std::string& key) {
    queue_.initSendQueue();
    if (double skew = latestSkew(); skew != 0) sendSkewUpdate(skew);
    populateMediaCache(key);
}

// ---- received messages ----

void CloudLink::handleWsMessage(uint8_t type, ByteView payload) {
    if (type == static_cast<uint8_t>(WireType::Message)) {
        handleMessagePackMessage(payload);
    } else if (type == static_cast<uint8_t>(WireType::File)) {
        log_.error("Recived binary file message type", "type", 2);
    } else {
        log_.error("Recived unknown message type", "type", static_cast<int>(type));
    }
}

void CloudLink::handleMessagePackMessage(ByteView payload) {
    ClientMessage m;
    if (auto res = UnmarshalMsg(m, payload); res.error)
        log_.error("Error unmarshelling message", "error", *res.error, "payload", formatByteList(payload));
    if (m.MsgType == "dis") {
        handleDisconnect(m.Command, m.Position);
    } else if (m.MsgType == "req") {
        handleReqFile(m.Hash);
    } else {
        log_.error("Unknown message type", "type", m.MsgType, "msg", formatClientMessage(m));
    }
}

void CloudLink::handleReqFile(const std::string& hash) {
    if (hash.empty()) {
        log_.error("Got request for blank hash");
        return;
    }
    if (opts_.health) opts_.health->link().fileRequested();
    MediaSource* media = media_.load();
    if (!media) {
        log_.warn("LOR integration not initialized, cannot handle file request", "hash", hash);
        return;
    }
    std::string path = media->FindFileByHash(hash);
    if (path.empty()) {
        log_.warn("File requested by server not found", "hash", hash);
        return;
    }
    std::FILE* f = platform::openForBinaryRead(path);
    if (!f) {
        log_.error("Error opening media file", "Error", "open " + path + ": " + std::strerror(errno), "path", path);
        return;
    }
    auto fileSize = platform::openFileSize(f);
    if (!fileSize) {
        log_.error("Error getting file info", "Error", fileSize.error().message());
        std::fclose(f);
        return;
    }
    auto size = static_cast<int64_t>(*fileSize);
    log_.info("Starting file stream", "hash", hash, "path", path, "size_bytes", size, "size_mb", size / 1048576);
    // The item owns the file from here on and closes it however it ends.
    auto item = makeFileStreamItem(f);
    if (opts_.health) {
        item.run = [run = std::move(item.run), monitor = &opts_.health->link()](MessageWriter& w) {
            return countStreamed(run, w, monitor);
        };
    }
    if (auto err = queue_.EnqueueSendFunc(hash, std::move(item)))
        log_.warn("Failed to enqueue send function", "hash", hash, "error", *err);
}

// ---- sending ----

Status CloudLink::sendWsMessage(uint8_t type, std::vector<uint8_t> payload) {
    return queue_.sendWsMessage(type, payload);
}

Status CloudLink::sendOptionalWsMessage(uint8_t type, std::vector<uint8_t> payload, WriteErrorHandler onWriteError) {
    return queue_.sendOptionalWsMessage(type, payload, std::move(onWriteError));
}

void CloudLink::sendSkewUpdate(double skew) {
    log_.debug("Sending websocket skew update", "skew", formatSkew(skew));
    ClientMessage m;
    m.MsgType = "skw";
    m.Skew = skew;
    if (auto err = sendWsMessage(static_cast<uint8_t>(WireType::Message), marshal(m)))
        log_.debug("Failed to update server sync", "Error", *err);
    else if (opts_.health)
        opts_.health->link().skewSent(skew);
}

// ---- the catalogue ----

void CloudLink::populateMediaCache(const std::string& key) {
    MediaSource* media = media_.load();
    if (!media) {
        log_.debug("LOR integration not initialized, skipping media cache population");
        return;
    }
    media->PopulateGlobalMediaCache();
    onBlocking("sendCacheUpdate", [this, key] { sendCacheUpdate(key); });
}

void CloudLink::sendCacheUpdate(const std::string& key) {
    ClientMessage m = cache_.buildCacheUpdate(key, log_);
    Bytes bytes = marshal(m);
    log_.debug("Marshelled message");
    log_.info("Sending cache update", "size_bytes", bytes.size(), "num_files", m.Hashes ? m.Hashes->size() : 0);
    if (auto err = sendWsMessage(static_cast<uint8_t>(WireType::Message), std::move(bytes)))
        log_.error("Failed to send cache update", "Error", *err);
    log_.debug("Sent cache update");
}

// ---- clock skew ----

void CloudLink::initQuic(PlainLogger& plain) {
    std::lock_guard g(skewMu_);
    if (skew_) return;
    WebsocketClient::Options o;
    o.url = opts_.timeServerUrl;
    o.tls = opts_.tls;
    o.clock = &clock_;
    auto lifetime = lifetime_;
    auto sleep = opts_.sleep;
    o.sleep = [lifetime, sleep](Duration d) { return sleep(lifetime, d); };
    if (auto* h = opts_.health)
        o.onSample = [h](double roundTripMs, double skewMs, double spreadMs) {
            h->link().timeServerSample(roundTripMs, skewMs, spreadMs);
        };
    skew_ = std::make_unique<WebsocketClient>(ex_, log_, plain, std::move(o), [this](double s) { sendSkewUpdate(s); });
    spawnTask(ex_, "monitorClockSkew", log_, skew_->monitorClockSkew());
}

double CloudLink::latestSkew() const {
    std::lock_guard g(skewMu_);
    return skew_ ? skew_->latestSkew() : 0;
}

}  // namespace lumitrove::cloud
