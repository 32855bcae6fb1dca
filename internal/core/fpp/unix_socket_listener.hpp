#pragma once
// The FPP bridge: datagrams from the FPP-side plug-in on a Unix datagram socket become cloud
// messages; playlist updates and Remote Falcon's queued sequences become preload messages.
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/core/cloud/client_message.hpp"
#include "internal/core/fpp/fpp_api.hpp"
#include "internal/core/fpp/media_lookup.hpp"
#include "internal/core/fpp/rf_follower.hpp"
#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/executor.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/scheduler.hpp"
#include "internal/platform/local_datagram.hpp"

namespace lumitrove::health {
class Health;
}

namespace lumitrove::fpp {

// LUMITROVE_FPP_SOCKET, else "/tmp/VIREL".
std::filesystem::path defaultSocketPath();

// Removes whatever is at path (socket, file, link or whole directory tree) without ever
// following a symbolic link: a link is removed itself, never what it points to.
Status removeSocketPath(const std::filesystem::path& path);

struct FppDeps {
    boost::asio::any_io_executor io;        // read loop and per-datagram tasks
    boost::asio::any_io_executor blocking;  // look-aheads, which wait on FPP's API
    Logger log;
    PlainLogger* plain = nullptr;           // "Error reading line: ..." of the log follower
    cloud::MessageSender* sender = nullptr;
    const MediaLookup* media = nullptr;
    Scheduler* scheduler = nullptr;
    std::shared_ptr<Scheduler> schedulerOwner;  // keeps a scheduler made for the listener alive
    const Clock* clock = &SystemClock::instance();
    SteadyTime processStart = processStartTime();
    FppApiClient api{};
    std::filesystem::path rfLogPath = defaultRFLogPath();
    std::chrono::milliseconds rfPollInterval{250};
    health::Health* health = nullptr;  // told each position report and song; may be null
};

class UnixSocketListener : public std::enable_shared_from_this<UnixSocketListener> {
public:
    static constexpr size_t kReadBuffer = 1024;
    static constexpr std::chrono::minutes kIdleTimeout{20};
    static constexpr std::chrono::seconds kPreloadDelay{10};

    // Removes what is at the path and binds there; failures are logged, and the listener then
    // receives nothing.
    static std::shared_ptr<UnixSocketListener> NewUnixSocketListener(FppDeps deps,
                                                                      std::filesystem::path path = defaultSocketPath());
    ~UnixSocketListener();

    // Arms the idle timer, starts the Remote Falcon log follower, then reads datagrams until ctx
    // is cancelled.
    // The coroutine keeps the listener alive until it ends.
    boost::asio::awaitable<void> start(ContextPtr ctx) { return run(shared_from_this(), std::move(ctx)); }

    // One datagram and its receipt time (milliseconds since the process started).
    void handleMessage(const std::string& datagram, double receiptMs);
    void handleMultisync(const std::string& datagram, double receiptMs);
    void handleCommand(const std::string& file, const std::string& command);
    void handleSync(const std::string& file, float position, double receiptMs);
    void handleIdle();

    // Look-ahead for a playlist update: the next songs' hashes are queued 10 s after receivedAt.
    void handlePlaylistUpdate(const std::string& playlist, const std::string& section, int64_t index,
                              SteadyTime receivedAt);
    // Runs until ctx is cancelled; returns at once when following cannot start.
    void listenForRFMessages(ContextPtr ctx);
    void preloadSequence(const std::string& sequenceName);

    // The file of the latest position report; empty after a Stop. For the status page.
    std::string currentSong() const;
    bool bound() const { return bound_; }
    const std::filesystem::path& socketPath() const { return path_; }

private:
    UnixSocketListener(FppDeps deps, std::filesystem::path path);
    static boost::asio::awaitable<void> run(std::shared_ptr<UnixSocketListener> self, ContextPtr ctx);
    void bind();
    void resetIdleTimer();
    double receiptTime() const;

    FppDeps d_;
    std::filesystem::path path_;
    std::unique_ptr<platform::LocalDatagramSocket> sock_;  // absent when binding failed
    bool bound_ = false;
    std::array<char, kReadBuffer> buf_{};

    mutable std::mutex songMu_;
    std::string currentSong_;

    std::mutex idleMu_;
    std::shared_ptr<TimerHandle> idleTimer_;
    bool idleFired_ = false;

    ContextPtr followerCtx_;
    std::thread follower_;
};

// Start-up on the FPP platform: the listener at LUMITROVE_FPP_SOCKET (else "/tmp/VIREL"), FPP's
// API at LUMITROVE_FPP_API, the Remote Falcon log at LUMITROVE_RF_LOG, timers on the runtime; its
// task ("initUnixSocket") runs until ctx is cancelled. Keep the result for currentSong().
std::shared_ptr<UnixSocketListener> initUnixSocket(Runtime& runtime, Logger log, PlainLogger* plain,
                                                   cloud::MessageSender& sender, const MediaLookup& media,
                                                   ContextPtr ctx, health::Health* health = nullptr);

}  // namespace lumitrove::fpp
