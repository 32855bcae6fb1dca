#include "internal/core/cloud/clock_skew.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cmath>
#include <cstdio>

#include "internal/core/cloud/codec.hpp"

namespace lumitrove::cloud {

std::vector<int64_t> removeOutliers(const std::vector<int64_t>& values) {
    if (values.empty()) return {};
    std::vector<int64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    double q1 = static_cast<double>(sorted[n / 4]);
    double q3 = static_cast<double>(sorted[(3 * n) / 4]);
    double iqr = q3 - q1;
    double lo = q1 - 1.5 * iqr, hi = q3 + 1.5 * iqr;
    std::vector<int64_t> out;
    for (auto v : sorted)
        if (static_cast<double>(v) >= lo && static_cast<double>(v) <= hi) out.push_back(v);
    return out;
}

double average(const std::vector<int64_t>& values) {
    if (values.empty()) return 0;
    __int128 sum = 0;
    for (auto v : values) sum += v;
    auto n = static_cast<__int128>(values.size());
    __int128 q = sum / n;
    if (sum % n != 0 && sum < 0) --q;  // rounded toward minus infinity
    return static_cast<double>(q);
}

double calculateJitter(const std::vector<int64_t>& values, const Logger& log) {
    if (values.size() < 8) {
        log.error("Not enough offsets to calculate jitter. Need at least 8.");
        return -1;
    }
    double sum = 0;
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        double d = static_cast<double>(values[i + 1] - values[i]);
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

int64_t findCorrespondingSkew(const std::vector<int64_t>& skews, const std::vector<int64_t>& roundTrips,
                              const Logger& log) {
    if (skews.empty() || roundTrips.empty() || skews.size() != roundTrips.size()) {
        log.error("Both slices must be non-empty and of the same length");
        return 0;
    }
    size_t best = 0;
    for (size_t i = 1; i < roundTrips.size(); ++i)
        if (roundTrips[i] < roundTrips[best]) best = i;
    return skews[best];
}

double stdDev(const std::vector<double>& values) {
    if (values.empty()) return 0;
    double mean = 0;
    for (auto v : values) mean += v;
    mean /= static_cast<double>(values.size());
    double sum = 0;
    for (auto v : values) sum += (v - mean) * (v - mean);
    return std::sqrt(sum / static_cast<double>(values.size()));
}

bool ValidateClockSkew(const std::vector<double>& estimates, double candidate) {
    if (estimates.empty()) return true;
    double mean = 0;
    for (auto v : estimates) mean += v;
    mean /= static_cast<double>(estimates.size());
    double sd = stdDev(estimates);
    return candidate >= mean - 2 * sd && candidate <= mean + 2 * sd;
}

int64_t skewFromTimes(int64_t t1, int64_t t2, int64_t serverRecvTime) {
    // C++ integer division truncates toward zero, as the protocol wants.
    return ((t2 - t1) / 2 + serverRecvTime - t2) / 1'000'000;
}

void SkewEstimator::addSample(int64_t skewMs, int64_t roundTripNs) {
    push(skews_, skewMs);
    push(roundTrips_, roundTripNs);
}

SkewEstimator::Step SkewEstimator::estimate() {
    std::vector<int64_t> skews(skews_.begin(), skews_.end());
    std::vector<int64_t> rtts(roundTrips_.begin(), roundTrips_.end());
    Step step;
    step.estimate = average(removeOutliers(skews));
    // Jitter is in milliseconds here, so this threshold is practically never reached; the
    // filtered average is the estimate.
    if (calculateJitter(skews, log_) / 1'000'000 >= 1)
        step.estimate = static_cast<double>(findCorrespondingSkew(skews, rtts, log_));
    step.send = decide(step.estimate);
    return step;
}

double SkewEstimator::spreadMs() const {
    std::vector<double> skews(skews_.begin(), skews_.end());
    return stdDev(skews);
}

bool SkewEstimator::decide(double estimate) {
    std::vector<double> estimates(estimates_.begin(), estimates_.end());
    bool send = false;
    if (estimates.size() < kWindow || ValidateClockSkew(estimates, estimate)) {
        if (std::fabs(lastSent_ - estimate) > 1) {
            send = true;
            lastSent_ = estimate;
        }
    }
    push(estimates_, estimate);
    return send;
}

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

WebsocketClient::WebsocketClient(asio::any_io_executor ex, Logger log, PlainLogger& plain, Options opts,
                                 std::function<void(double)> sendSkewUpdate)
    : ex_(ex), log_(std::move(log)), plain_(plain), opts_(std::move(opts)), sendSkewUpdate_(std::move(sendSkewUpdate)) {
    if (!opts_.clock) opts_.clock = &SystemClock::instance();
    if (!opts_.processClock) opts_.processClock = [] { return static_cast<int64_t>(sinceProcessStart().count()); };
    if (!opts_.tls) opts_.tls = makeClientTlsContext();
}

asio::awaitable<void> WebsocketClient::connectToWebsocketServer() {
    for (;;) {
        DialOptions d;
        d.url = opts_.url;
        auto out = co_await dialWs(ex_, opts_.tls, d, *opts_.clock);
        if (out.conn) {
            std::lock_guard g(connMutex_);
            conn_ = out.conn;
            break;
        }
        plain_.print("Failed to dial WebSocket server: " + (out.error ? out.error->message() : std::string("unknown")));
        if (!co_await opts_.sleep(std::chrono::seconds(2))) co_return;
    }
    plain_.print("Connected to WebSocket server");
}

namespace {
asio::awaitable<void> closeForReconnect(std::shared_ptr<WsConnection> old) {
    // A server that never answers the close frame must not hold the monitor.
    asio::steady_timer limit(old->executor(), std::chrono::seconds(5));
    limit.async_wait([old](boost::system::error_code ec) {
        if (!ec) old->closeNetwork();
    });
    co_await old->stream().async_close(
        beast::websocket::close_reason(beast::websocket::close_code::normal, "reconnecting"), kTuple);
    limit.cancel();
    old->closeNetwork();
}
}  // namespace

asio::awaitable<void> WebsocketClient::reconnectToWebsocketServer(int& failures) {
    std::shared_ptr<WsConnection> old;
    {
        std::lock_guard g(connMutex_);
        old = std::move(conn_);
    }
    if (old) {
        // Built outside the co_await: GCC 12 destroys a temporary with a destructor in a co_await
        // expression twice, and a closure holding the connection there released it once too often.
        auto closing = asio::co_spawn(old->executor(), closeForReconnect(old), asio::use_awaitable);
        co_await std::move(closing);
    }
    co_await connectToWebsocketServer();
    failures = 0;
}

asio::awaitable<Result<WebsocketClient::Sample>> WebsocketClient::query() {
    int64_t t1 = opts_.processClock();
    Bytes q = marshal(WsClientMessage{t1});
    std::shared_ptr<WsConnection> conn;
    {
        std::lock_guard g(connMutex_);
        conn = conn_;
    }
    if (!conn) co_return Error("no active WebSocket connection");

    // The write and the read together get one time limit; a connection that misses it is closed.
    auto timer = std::make_shared<asio::steady_timer>(conn->executor(), opts_.queryTimeout);
    timer->async_wait([conn](boost::system::error_code ec) {
        if (!ec) conn->closeNetwork();
    });
    struct Cancel {
        std::shared_ptr<asio::steady_timer> t;
        ~Cancel() { t->cancel(); }
    } cancel{timer};

    struct Answer {
        Status error;
        Bytes data;
    };
    auto exchange = [](std::shared_ptr<WsConnection> c, Bytes q) -> asio::awaitable<Answer> {
        auto& ws = c->stream();
        ws.binary(true);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(q), kTuple);
        if (wec) co_return Answer{Error("failed to send message: " + wec.message()), {}};
        beast::flat_buffer buf;
        auto [rec, rn] = co_await ws.async_read(buf, kTuple);
        if (rec) {
            auto code = ws.reason().code;
            if (rec == beast::websocket::error::closed && (code == 1000 || code == 1001))
                co_return Answer{Error("connection closed: " + rec.message()), {}};
            co_return Answer{Error("failed to read message: " + rec.message()), {}};
        }
        c->touch();
        auto data = buf.cdata();
        auto p = static_cast<const uint8_t*>(data.data());
        co_return Answer{std::nullopt, Bytes(p, p + data.size())};
    };
    auto answer = co_await asio::co_spawn(conn->executor(), exchange(conn, std::move(q)), asio::use_awaitable);
    if (answer.error) co_return *answer.error;
    int64_t t2 = opts_.processClock();
    WsServerMessage m;
    if (auto res = UnmarshalMsg(m, answer.data); res.error)
        co_return res.error->wrap("failed to unmarshal server message");
    if (m.EchoedSendTime != t1)
        co_return Error("invalid response, expected send time: " + std::to_string(t1) +
                        " but received send time: " + std::to_string(m.EchoedSendTime));
    co_return Sample{skewFromTimes(t1, t2, m.ServerRecvTime), t2 - t1};
}

asio::awaitable<void> WebsocketClient::monitorClockSkew() {
    co_await connectToWebsocketServer();
    int failures = 0;
    SkewEstimator est(log_);
    for (size_t pass = 0; pass < SkewEstimator::kWindow; ++pass) {
        if (failures > 3) co_await reconnectToWebsocketServer(failures);
        auto s = co_await query();
        if (!s) {
            plain_.print("Failed to query: " + s.error().message());
            ++failures;
            continue;
        }
        est.addSample(s->skewMs, s->roundTripNs);
        if (!co_await opts_.sleep(std::chrono::milliseconds(100))) co_return;
    }
    for (;;) {
        if (failures > 3) co_await reconnectToWebsocketServer(failures);
        auto s = co_await query();
        if (!s) {
            plain_.print("Failed to query: " + s.error().message());
            ++failures;
            // A stopped executor would otherwise spin here; a failed query costs at least a yield.
            if (!co_await opts_.sleep(Duration::zero())) co_return;
            continue;
        }
        est.addSample(s->skewMs, s->roundTripNs);
        auto step = est.estimate();
        latestSkew_.store(step.estimate);
        if (opts_.onSample) opts_.onSample(static_cast<double>(s->roundTripNs) / 1e6, step.estimate, est.spreadMs());
        if (step.send && sendSkewUpdate_) sendSkewUpdate_(step.estimate);
        if (!co_await opts_.sleep(std::chrono::seconds(2))) co_return;
    }
}

}  // namespace lumitrove::cloud
