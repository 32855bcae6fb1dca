#pragma once
// The clock-skew monitor: measures the offset between the time server and the process clock
// over an echo protocol, filters it, and reports it in "skw" messages when it moves.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/cloud/ws_connection.hpp"
#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::cloud {

// Statistics over the windows.
std::vector<int64_t> removeOutliers(const std::vector<int64_t>& values);
double average(const std::vector<int64_t>& values);
double calculateJitter(const std::vector<int64_t>& values, const Logger& log);
int64_t findCorrespondingSkew(const std::vector<int64_t>& skews, const std::vector<int64_t>& roundTrips,
                              const Logger& log);
double stdDev(const std::vector<double>& values);
bool ValidateClockSkew(const std::vector<double>& estimates, double candidate);

// Skew in whole milliseconds (server minus process clock at the round trip's midpoint).
int64_t skewFromTimes(int64_t t1, int64_t t2, int64_t serverRecvTime);

// The windows and the decision what to send, without any I/O.
class SkewEstimator {
public:
    static constexpr size_t kWindow = 15;

    explicit SkewEstimator(Logger log) : log_(std::move(log)) {}
    // Warm-up and steady passes both append the sample.
    void addSample(int64_t skewMs, int64_t roundTripNs);
    // A steady pass after its sample: the estimate, and whether it is to be sent (already
    // applied to the last sent value when true).
    struct Step {
        double estimate = 0;
        bool send = false;
    };
    Step estimate();
    // Whether an estimate is sent: while the estimate window fills, or when it lies within two
    // standard deviations of it, and only when it moved by more than 1 ms. It enters the window.
    bool decide(double estimate);

    double lastSent() const { return lastSent_; }
    // The standard deviation of the skews in the window, in milliseconds: how much they wander.
    double spreadMs() const;

private:
    template <class T>
    static void push(std::deque<T>& w, T v) {
        if (w.size() >= kWindow) w.pop_front();
        w.push_back(v);
    }

    Logger log_;
    std::deque<int64_t> skews_;
    std::deque<int64_t> roundTrips_;
    std::deque<double> estimates_;
    double lastSent_ = 0;
};

// The time-server client and its monitor task.
class WebsocketClient {
public:
    struct Options {
        std::string url;  // "wss://host:port/ws"
        std::shared_ptr<ssl::context> tls;
        const Clock* clock = nullptr;
        // Nanoseconds on the process clock.
        std::function<int64_t()> processClock;
        // Waits; false when the wait was cut short by shutdown.
        std::function<asio::awaitable<bool>(Duration)> sleep;
        Duration queryTimeout = std::chrono::seconds(5);
        // Each steady pass's round trip, estimate and spread, all in milliseconds.
        std::function<void(double roundTripMs, double skewMs, double spreadMs)> onSample;
    };

    WebsocketClient(asio::any_io_executor ex, Logger log, PlainLogger& plain, Options opts,
                    std::function<void(double)> sendSkewUpdate);

    // The monitor task; runs until the executor stops.
    asio::awaitable<void> monitorClockSkew();

    asio::awaitable<void> connectToWebsocketServer();
    asio::awaitable<void> reconnectToWebsocketServer(int& failures);
    struct Sample {
        int64_t skewMs = 0;
        int64_t roundTripNs = 0;
    };
    asio::awaitable<Result<Sample>> query();

    double latestSkew() const { return latestSkew_.load(); }

private:
    asio::any_io_executor ex_;
    Logger log_;
    PlainLogger& plain_;
    Options opts_;
    std::function<void(double)> sendSkewUpdate_;
    std::atomic<double> latestSkew_{0};
    std::mutex connMutex_;
    std::shared_ptr<WsConnection> conn_;
};

}  // namespace lumitrove::cloud
