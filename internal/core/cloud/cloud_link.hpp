#pragma once
// The cloud link's one owner: the connection to the cloud and its reconnect loop, the send
// queue, the media catalogue and the clock-skew client.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/core/cloud/clock_skew.hpp"
#include "internal/core/cloud/media_catalogue.hpp"
#include "internal/core/cloud/send_queue.hpp"
#include "internal/core/cloud/ws_connection.hpp"
#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/settings.hpp"

namespace lumitrove::health {
class Health;
}

namespace lumitrove::cloud {

// min(2^attempt s, 15 s) plus the jitter in milliseconds.
Duration backoffDelay(int attempt, int jitterMs);

// The longest a "dis" order keeps the link away; longer orders (infinity included) are held to it.
constexpr Duration kLongestAway = std::chrono::hours(24 * 30);

// How long a "dis" order keeps the link away: fractions kept; zero, negative and NaN mean at once.
Duration disconnectWait(double seconds);

// Token and Interface, read together under one hold of the settings lock.
using TokenSource = std::function<std::pair<std::string, std::string>()>;
inline TokenSource settingsTokenSource(const Settings& s) {
    return [&s] { return s.get2("Token", "Interface"); };
}

// Waits d; false when ctx was cancelled first. Tests replace it to drive time themselves.
using SleepFn = std::function<asio::awaitable<bool>(ContextPtr, Duration)>;

struct CloudTimings {
    Duration handshakeTimeout = std::chrono::seconds(15);
    Duration keepaliveInterval = std::chrono::seconds(10);
    Duration pingDeadline = std::chrono::seconds(5);
    Duration closeDeadline = std::chrono::seconds(5);
    // A connection on which nothing at all has arrived for this long counts as broken.
    Duration silenceLimit = std::chrono::seconds(30);
};

struct CloudLinkOptions {
    std::string url;            // empty: connectorUrl()
    std::string timeServerUrl;  // empty: from timeServer()
    CloudTimings timings;
    std::function<int()> jitter;  // 0 to 999; empty: a seeded engine
    SleepFn sleep;                // empty: a real timer
    std::shared_ptr<ssl::context> tls;
    Scheduler* deadlines = nullptr;  // handshake deadlines; empty: real timers
    EnvLookup env;                // proxy settings; empty: the process environment
    size_t readLimit = 1 << 20;   // the cloud sends only small messages
    health::Health* health = nullptr;  // told how the link fares; may be null
};

class CloudLink final : public MessageSender {
public:
    // blocking runs closes, opens and received messages; fileWork the post-connect catalogue
    // refill, which closeWs waits for, so it must never queue behind a closeWs.
    CloudLink(asio::any_io_executor ex, asio::thread_pool& blocking, asio::any_io_executor fileWork,
              TokenSource settings, Logger log, const Clock& clock, CloudLinkOptions opts = {});
    ~CloudLink() override;
    CloudLink(const CloudLink&) = delete;
    CloudLink& operator=(const CloudLink&) = delete;

    // Start-up: initWs opens the connection; initQuic starts the clock-skew monitor.
    void initWs() { openWs(); }
    void initQuic(PlainLogger& plain);
    // The LOR bridge, once it exists.
    void setMediaSource(MediaSource* source) { media_.store(source); }

    // Both block: openWs while a message or file is being written, closeWs until the
    // connection's tasks have ended. Call them from a blocking-allowed thread.
    void openWs();
    void closeWs();
    // A changed Token: reconnect with the new one.
    void onTokenChanged() {
        closeWs();
        openWs();
    }

    // Received messages.
    void handleWsMessage(uint8_t type, ByteView payload);
    void handleMessagePackMessage(ByteView payload);
    void handleDisconnect(const std::string& reason, double seconds);
    void handleReqFile(const std::string& hash);

    // Sending.
    Status sendWsMessage(uint8_t type, std::vector<uint8_t> payload) override;
    Status sendOptionalWsMessage(uint8_t type, std::vector<uint8_t> payload, WriteErrorHandler onWriteError) override;
    Status EnqueueSendFunc(const std::string& hash, SendItem item) { return queue_.EnqueueSendFunc(hash, std::move(item)); }
    void sendSkewUpdate(double skew);

    // The catalogue.
    MediaCache& mediaCache() { return cache_; }
    void populateMediaCache(const std::string& key);
    void sendCacheUpdate(const std::string& key);

    // Status for the web page.
    bool connected() const { return connected_.load(); }
    bool keepWsClosed() const { return keepWsClosed_.load(); }
    size_t queueLength() const { return queue_.queueLength(); }
    bool reconnectPending() const;
    double latestSkew() const;

private:
    asio::awaitable<void> connectWs(ContextPtr ctx, std::shared_ptr<WaitGroup> wg);
    asio::awaitable<void> readWsMessages(ContextPtr ctx, std::shared_ptr<WsConnection> conn, ContextPtr closed);
    asio::awaitable<void> startWsKeepalivePing(ContextPtr ctx, std::shared_ptr<WsConnection> conn);
    void postConnect(const std::string& key);
    void dropConnection(const std::shared_ptr<WsConnection>& conn, ContextPtr readerCtx, ContextPtr keepCtx);
    std::shared_ptr<MessageWriter> currentWriter();
    void onBlocking(std::string name, std::function<void()> fn);
    void noteClosed(int code, std::string_view reason);

    asio::any_io_executor ex_;
    asio::thread_pool& blocking_;
    asio::any_io_executor fileWork_;
    TokenSource settings_;
    Logger log_;
    const Clock& clock_;
    CloudLinkOptions opts_;

    SendLock sendLock_;
    SendQueue queue_;
    MediaCache cache_;
    std::atomic<MediaSource*> media_{nullptr};

    std::mutex connMu_;  // the current connection
    std::shared_ptr<WsConnection> current_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> keepWsClosed_{false};
    std::mutex ctxMu_;  // the connection context and its task group
    ContextPtr connCtx_;
    std::shared_ptr<WaitGroup> connWg_;
    // Serialises openWs and closeWs whole: an open that came in during a close would otherwise be
    // refused as "already open", or start a connect loop the close then forgets.
    std::mutex closeMu_;
    int attempts_ = 0;  // touched only by the connect loop
    mutable std::mutex timerMu_;
    ContextPtr reconnectTimer_;

    std::unique_ptr<Scheduler> ownDeadlines_;
    ContextPtr lifetime_ = Context::background();  // cancelled when the link is destroyed
    std::unique_ptr<WebsocketClient> skew_;
    mutable std::mutex skewMu_;
};

}  // namespace lumitrove::cloud
