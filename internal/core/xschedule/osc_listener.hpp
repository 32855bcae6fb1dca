#pragma once
// The xSchedule bridge: OSC messages whose address is the playing file's path and whose single
// argument is the elapsed seconds. Song starts and stops are inferred from them: a message for
// another file is a song change, 500 ms without messages is a stop.
#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "internal/core/cloud/client_message.hpp"
#include "internal/core/fpp/media_lookup.hpp"
#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/executor.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/scheduler.hpp"
#include "internal/core/xschedule/osc.hpp"

namespace lumitrove::health {
class Health;
}

namespace lumitrove::xschedule {

using fpp::MediaLookup;

// The name of the song expected next, for the preload. Nothing in the xSchedule bridge learns it
// yet, so it stays empty unless someone sets it.
class NextSongSlot {
public:
    std::string get() const {
        std::shared_lock lk(mu_);
        return name_;
    }
    void set(std::string name) {
        std::unique_lock lk(mu_);
        name_ = std::move(name);
    }

private:
    mutable std::shared_mutex mu_;
    std::string name_;
};

struct OscDeps {
    boost::asio::any_io_executor io;
    Logger log;
    cloud::MessageSender* sender = nullptr;
    const MediaLookup* media = nullptr;
    Scheduler* scheduler = nullptr;
    std::shared_ptr<Scheduler> schedulerOwner;  // keeps a scheduler made for the listener alive
    NextSongSlot* nextSong = nullptr;
    const Clock* clock = &SystemClock::instance();
    SteadyTime processStart = processStartTime();
    std::string address = "127.0.0.1";
    uint16_t port = 9000;  // 0 picks a free port (tests)
    health::Health* health = nullptr;  // told each message and song; may be null
};

// Schedules the next-song preload 10 s ahead; a new schedule cancels the pending one.
class PreloadExecutor {
public:
    static constexpr std::chrono::seconds kDelay{10};
    explicit PreloadExecutor(const OscDeps& deps);
    ~PreloadExecutor();
    void Execute();

private:
    // What a scheduled preload shares with its executor. A preload under way keeps it past the
    // executor, so one that began just as the executor went away finds it gone instead of
    // touching freed memory; a preload not yet begun holds it only weakly.
    struct State {
        std::mutex mu;
        bool alive = true;
        std::shared_ptr<TimerHandle> pending;
        Logger log;
        cloud::MessageSender* sender = nullptr;
        const MediaLookup* media = nullptr;
        NextSongSlot* nextSong = nullptr;
    };
    Scheduler* scheduler_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct songState {
    std::string filename;
    bool commandSent = false;
    bool stopping = false;
    bool switching = false;
};

class OscListener : public std::enable_shared_from_this<OscListener> {
public:
    static constexpr std::chrono::milliseconds kShortIdle{500};
    static constexpr std::chrono::minutes kLongIdle{20};
    static constexpr std::chrono::milliseconds kSyncInterval{500};

    static std::shared_ptr<OscListener> create(OscDeps deps);
    ~OscListener();

    // Arms the idle timers and serves OSC on the address until ctx is cancelled or the socket
    // cannot be bound. The coroutine keeps the listener alive.
    boost::asio::awaitable<void> start(ContextPtr ctx) { return run(shared_from_this(), std::move(ctx)); }

    // One decoded packet and its receipt time (milliseconds since the process started).
    void handleOscMessage(const OscPacket& packet, double receiptMs);
    void handleCommand(const std::string& file, const std::string& command);
    void handleSync(const std::string& file, double elapsedSeconds, double receiptMs);
    void handleShortIdle();

    // The playing file for the status page; empty when nothing plays.
    std::string currentFile() const;
    // The UDP port once bound, else 0.
    uint16_t boundPort() const { return boundPort_.load(); }

private:
    explicit OscListener(OscDeps deps);
    static boost::asio::awaitable<void> run(std::shared_ptr<OscListener> self, ContextPtr ctx);
    double receiptTime() const;

    // These expect mutex_ to be held.
    void startSyncTicker(const std::string& name);
    void stopSyncTicker();
    void scheduleTick(const std::string& name, uint64_t generation);
    void resetShortTimer();
    void resetLongTimer();

    OscDeps d_;
    boost::asio::ip::udp::socket sock_;
    std::atomic<uint16_t> boundPort_{0};
    std::array<uint8_t, 65536> buf_{};

    mutable std::mutex mutex_;
    double lastTime_ = 0;
    double lastTimestamp_ = 0;
    std::shared_ptr<TimerHandle> shortTimer_;
    uint64_t shortGeneration_ = 0;  // a superseded expiry that already fired is ignored
    std::shared_ptr<TimerHandle> longTimer_;
    std::shared_ptr<TimerHandle> syncTicker_;
    uint64_t tickerGeneration_ = 0;
    bool tickerRunning_ = false;
    songState state_;
    PreloadExecutor preloadExecutor_;
};

// Start-up on the xSchedule platform: the listener on 127.0.0.1:9000 with timers on the runtime;
// its task ("initOsc") serves until ctx is cancelled. Keep the result for currentFile().
// nextSong may be null (no next-song source yet).
std::shared_ptr<OscListener> initOsc(Runtime& runtime, Logger log, cloud::MessageSender& sender,
                                     const MediaLookup& media, NextSongSlot* nextSong, ContextPtr ctx,
                                     health::Health* health = nullptr);

}  // namespace lumitrove::xschedule
