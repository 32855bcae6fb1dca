// Latency from an ArtTimeCode packet leaving the sender to the "pos" message arriving at the cloud
// stand-in, with the real programs over loopback: the connector (lumitrove-lor) with the
// simulator's sample show, the simulator's status API, and the stand-in stamping each message on
// this machine's monotonic clock. The bench sends the packets itself and stamps them on the same
// clock. Reference in the same run: one UDP datagram over loopback, sender to receiver.
//
// Two runs:
//  - "song change": every packet names the other song, so every packet is sent on to the cloud
//    (start command, then the position). This is the heaviest path and the only way to get
//    thousands of samples, since within a song positions go out at most every 500 ms. Each packet
//    is sent once the previous one's position has arrived, so the connector is otherwise idle.
//  - "show at 30 fps": the show played as LOR plays it; the packets that produce a position are
//    found by the position they carry. CPU per packet counts every packet, sent on or not.
//
// A third run repeats the first while wrk loads the connector's /api/status with 50 clients, and a
// fourth adds support uploads and cache rebuilds of 100 audio files to that.
//
// Positions within a song go out at most every 500 ms of the connector's own clock, whatever the
// timecode says, so the show run needs about 500 s for 1,000 samples; no faster playback gives
// more of them. The slowest samples are listed with their send and receipt instants on the
// monotonic clock, to be matched with a scheduler trace of the connector (its pid is printed).
//
// With LUMITROVE_WINDOWS_CONNECTOR naming lumitrove-lor.exe, the connector measured is the Windows
// build under Wine (its CPU figures leave out the wineserver's); the stand-ins stay native.
//
// Usage: bench_lor_timecode_latency [--packets N] [--seconds S] [--web-seconds S] [--show-only]
//                                   [--no-load]
// (needs build/bin; run it inside `unshare -n` with lo up if you like, everything stays on
// 127.0.0.1; port 6454 must be free).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/artnet/packet.hpp"
#include "tests/support/connector_host.hpp"

namespace {

using namespace lumitrove::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr double kSecondSongStart = 20.0;  // the sample show's second song, on the show's timeline
constexpr int kFirstSongFrames = 580;      // stay inside "Jingle Bells" (19.5 s)
constexpr int kSecondSongFrames = 590;     // and inside "Silent Night" (20 s)

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Connector CPU time in seconds: the sum over its threads of the scheduler's nanosecond run time
// (the clock-tick counts in /proc/PID/stat are too coarse for a few hundred packets).
double cpuSeconds(pid_t pid) {
    uint64_t ns = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(readFile(task.path() / "schedstat"));
        uint64_t run = 0;
        if (in >> run) ns += run;
    }
    return double(ns) / 1e9;
}

// Follows the stand-in's output file and hands out its "pos" lines as they are written.
class PositionFeed {
public:
    struct Position {
        std::string sha;
        double p;
        int64_t rxNs;
    };
    explicit PositionFeed(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY)) {
        reader_ = std::thread([this] { run(); });
    }
    ~PositionFeed() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    std::optional<Position> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
        auto p = queue_.front();
        queue_.pop_front();
        return p;
    }
    std::vector<Position> drain() {
        std::lock_guard lock(mu_);
        std::vector<Position> out(queue_.begin(), queue_.end());
        queue_.clear();
        return out;
    }

private:
    void run() {
        std::string pending;
        char buf[65536];
        while (!stop_) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            pending.append(buf, size_t(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                auto j = json::parse(pending.substr(0, nl), nullptr, false);
                if (j.is_discarded() || j.value("t", "") != "pos") continue;
                std::lock_guard lock(mu_);
                queue_.push_back({j.value("sha", ""), j.value("p", 0.0), j.value("rx_ns", int64_t(0))});
                cv_.notify_one();
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Position> queue_;
    std::thread reader_;
};

class TimecodeSender {
public:
    TimecodeSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), to_(loopback(lumitrove::artnet::DefaultPort)) {}
    ~TimecodeSender() { ::close(fd_); }
    // Sends the show time t (seconds) as SMPTE 30 fps timecode; returns the send instant.
    int64_t send(double t) {
        long frames = std::lround(t * kFps);
        lumitrove::artnet::ArtTimeCode tc;
        tc.Frames = uint8_t(frames % kFps);
        tc.Seconds = uint8_t(frames / kFps % 60);
        tc.Minutes = uint8_t(frames / kFps / 60 % 60);
        tc.Hours = uint8_t(frames / kFps / 3600);
        tc.Type = 3;
        auto bytes = lumitrove::artnet::encodeArtTimeCode(tc);
        int64_t at = nowNs();
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        return at;
    }

private:
    int fd_;
    sockaddr_in to_;
};

struct Summary {
    double p50 = 0, p99 = 0, max = 0;
    size_t over2ms = 0;
};

Summary summarise(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    return {at(0.50), at(0.99), us.back(), size_t(us.end() - std::upper_bound(us.begin(), us.end(), 2000.0))};
}

void report(const char* what, size_t samples, const Summary& s, const std::string& extra) {
    std::printf("%-34s %7zu samples  p50 %8.1f us  p99 %8.1f us  max %8.1f us  over 2 ms %zu%s\n", what, samples,
                s.p50, s.p99, s.max, s.over2ms, extra.c_str());
}

// One HTTP/1.1 POST of a JSON body to the page on loopback; the answer's status code, or 0.
int postJson(int port, const std::string& path, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 0;
    }
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    ::close(fd);
    int code = 0;
    std::sscanf(answer.c_str(), "HTTP/1.1 %d", &code);
    return code;
}

// The machine's own wake-up tail: a datagram relayed by kHops threads, each blocked in recv until
// it arrives and pinned to the other core from the one before, with the sender pausing 1 ms between
// datagrams as the song-change run does. A song change crosses about as many threads and processes
// (sender, the connector's reader and writer, the stand-in), with no work done here at all: what
// this shows over 2 ms is what waking an idle core costs on this machine.
std::vector<double> wakeUpReference(int count) {
    constexpr int kHops = 4;
    const int cpus = int(std::thread::hardware_concurrency());
    auto pin = [&](int i) {
        if (cpus < 2) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(i % 2, &set);
        (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    };
    std::vector<int> socks(kHops + 1);
    std::vector<sockaddr_in> addrs(kHops + 1);
    for (int i = 0; i <= kHops; ++i) {
        socks[size_t(i)] = ::socket(AF_INET, SOCK_DGRAM, 0);
        addrs[size_t(i)] = loopback(0);
        ::bind(socks[size_t(i)], reinterpret_cast<sockaddr*>(&addrs[size_t(i)]), sizeof addrs[size_t(i)]);
        socklen_t len = sizeof addrs[size_t(i)];
        ::getsockname(socks[size_t(i)], reinterpret_cast<sockaddr*>(&addrs[size_t(i)]), &len);
    }
    auto sendTo = [&](int from, int to, int64_t stamp) {
        ::sendto(socks[size_t(from)], &stamp, sizeof stamp, 0, reinterpret_cast<const sockaddr*>(&addrs[size_t(to)]),
                 sizeof addrs[0]);
    };
    // Thread i waits on socket i and passes each datagram, its send time, on to socket i + 1, the
    // closing 0 included; the collector reads the last socket.
    std::vector<std::thread> relays;
    for (int i = 0; i < kHops; ++i)
        relays.emplace_back([&, i] {
            pin(i + 1);
            for (int64_t sent = 1; sent != 0;) {
                if (::recv(socks[size_t(i)], &sent, sizeof sent, 0) != sizeof sent) break;
                sendTo(i, i + 1, sent);
            }
        });
    std::vector<double> us;
    std::thread collector([&] {
        pin(kHops + 1);
        int64_t sent = 0;
        while (::recv(socks[kHops], &sent, sizeof sent, 0) == sizeof sent && sent != 0)
            us.push_back(double(nowNs() - sent) / 1e3);
    });
    // The sender has a thread of its own so that pinning it leaves the bench's main thread free.
    std::thread sender([&] {
        pin(0);
        for (int i = 0; i < count; ++i) {
            sendTo(0, 0, nowNs());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sendTo(0, 0, 0);
    });
    sender.join();
    for (auto& t : relays) t.join();
    collector.join();
    for (int fd : socks) ::close(fd);
    return us;
}

// One 19-byte datagram over loopback to a receiving socket in this process, closed loop.

Summary udpReference(int count) {
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = freePort(SOCK_DGRAM);
    auto addr = loopback(port);
    ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::vector<double> us;
    char buf[64] = {};
    for (int i = 0; i < count; ++i) {
        int64_t sent = nowNs();
        ::sendto(tx, buf, 19, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (::recv(rx, buf, sizeof buf, 0) > 0) us.push_back(double(nowNs() - sent) / 1e3);
    }
    ::close(rx);
    ::close(tx);
    return summarise(us);
}

}  // namespace

int main(int argc, char** argv) {
    int packets = 10000;
    double showSeconds = 525;
    int webLoadSeconds = 10;
    bool showOnly = false;
    bool noLoad = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--packets" && i + 1 < argc) {
            packets = std::stoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            showSeconds = std::stod(argv[++i]);
        } else if (a == "--web-seconds" && i + 1 < argc) {
            webLoadSeconds = std::max(2, std::stoi(argv[++i]));
        } else if (a == "--show-only") {
            showOnly = true;
        } else if (a == "--no-load") {
            noLoad = true;
        } else {
            std::fprintf(stderr, "usage: %s [--packets N] [--seconds S] [--web-seconds S] [--show-only] [--no-load]\n", argv[0]);
            return 2;
        }
    }
    // The programs sit beside this one's folder: build/bench and build/bin.
    if (!std::getenv("LUMITROVE_BIN_DIR"))
        ::setenv("LUMITROVE_BIN_DIR", (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").c_str(), 1);
    if (!fs::exists(binDir() / "lumitrove-lor")) {
        std::fprintf(stderr, "no %s: build the programs first (or set LUMITROVE_BIN_DIR)\n",
                     (binDir() / "lumitrove-lor").c_str());
        return 1;
    }

    TempDir tmp;
    if (const char* exe = std::getenv("LUMITROVE_WINDOWS_CONNECTOR"); exe && *exe && !fs::exists(exe)) {
        std::fprintf(stderr, "no %s: build the Windows programs first (make windows)\n", exe);
        return 1;
    }
    auto host = connectorHost(tmp);
    const int cloudPort = freePort(SOCK_STREAM), apiPort = freePort(SOCK_STREAM), webPort = freePort(SOCK_STREAM);
    auto env = loopbackEnv(tmp, cloudPort, webPort);
    env["LUMITROVE_SUPPORT_URL"] = "https://127.0.0.1:" + std::to_string(cloudPort) + "/support-upload";
    {
        Process install(binDir() / "lumitrove-lor-sim", {"install", "--root", (tmp / "lor").string()}, env, {},
                        {tmp / "install.txt"});
        if (install.wait() != 0) {
            std::fprintf(stderr, "sample installation failed:\n%s", readFile(tmp / "install.txt").c_str());
            return 1;
        }
    }
    Process cloud(binDir() / "lumitrove-cloud-standin",
                  {"--state", (tmp / "cloud").string(), "--port", std::to_string(cloudPort), "--token", "bench",
                   "--stamp"},
                  env, {}, {tmp / "cloud.jsonl", true});
    Process api(binDir() / "lumitrove-lor-sim",
                {"serve", "--port", std::to_string(apiPort), "--root", (tmp / "lor").string()}, env, {},
                {tmp / "api.txt"});
    if (!waitForText(tmp / "cloud.jsonl", "\"listening\"") || !waitForText(tmp / "api.txt", "player status API")) {
        std::fprintf(stderr, "the stand-ins did not start\n");
        return 1;
    }
    const auto connectorEnv = host->installLor(tmp, env);
    writeText(host->settingsFile(),
              "Token = bench\nLogLevel = INFO\nLOR_APIEndpoint = 127.0.0.1:" + std::to_string(apiPort) + "\n");
    const fs::path log = host->logFile();
    auto connectorProcess = host->start(connectorEnv, tmp.path(), tmp / "connector.txt");
    Process& connector = *connectorProcess;
    if (!waitForText(log, "LOR integration initialized successfully") || !waitForText(tmp / "cloud.jsonl", "\"cch\"")) {
        std::fprintf(stderr, "the connector did not start:\n%s", readFile(log).c_str());
        return 1;
    }

    const std::string first = mediaHash(tmp / "lor/audio/JingleBells.wav");
    const std::string second = mediaHash(tmp / "lor/audio/SilentNight.wav");
    PositionFeed feed(tmp / "cloud.jsonl");
    TimecodeSender sender;

    std::printf("timecode packet -> connector (%s, pid %d) -> \"pos\" at the cloud stand-in, over loopback\n",
                host->name() == "wine" ? "Windows build under Wine" : "native", int(connector.pid()));
    std::fflush(stdout);
    auto ref = udpReference(packets);
    report("reference: UDP datagram", size_t(packets), ref, "");
    if (!showOnly) {
        auto wake = wakeUpReference(packets);
        report("reference: 4 wake-ups across cores", wake.size(), summarise(wake), "  (threads relaying a datagram)");
    }

    // The first packets of a show only start the player status check that names the show; play until
    // positions arrive, as they would a moment into any show.
    {
        bool ready = false;
        for (int i = 1; i < 10 * kFps && !ready; ++i) {
            sender.send(double(i) / kFps);
            ready = feed.next(std::chrono::milliseconds(1000 / kFps)).has_value();
        }
        if (!ready) {
            std::fprintf(stderr, "no positions reached the cloud:\n%s", readFile(log).c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        feed.drain();
    }
    // What the connector spends with no packets at all (cloud pings, clock checks, timers).
    double idlePerSecond;
    {
        double cpu0 = cpuSeconds(connector.pid());
        std::this_thread::sleep_for(std::chrono::seconds(5));
        idlePerSecond = (cpuSeconds(connector.pid()) - cpu0) / 5;
    }
    std::printf("connector idle: %.0f us CPU a second (subtracted from the CPU per packet below)\n", idlePerSecond * 1e6);

    // Song change on every packet, closed loop, for a number of packets or until a deadline.
    struct RunResult {
        std::vector<double> us;
        std::vector<std::pair<int64_t, int64_t>> stamps;  // sent and received, as `us`
        int sent = 0, lost = 0, wrong = 0;
        double cpuPerPacketUs = 0;
    };
    auto songChangeRun = [&](int count, std::optional<Clock::time_point> until) {
        RunResult r;
        double cpu0 = cpuSeconds(connector.pid());
        auto began = Clock::now();
        for (int k = 0; until ? Clock::now() < *until : k < count; ++k, ++r.sent) {
            bool second_song = k % 2 == 1;
            int frame = 1 + (k / 2) % (second_song ? kSecondSongFrames : kFirstSongFrames);
            double position = double(frame) / kFps;
            int64_t sent = sender.send(second_song ? kSecondSongStart + position : position);
            const std::string& want = second_song ? second : first;
            for (;;) {
                auto got = feed.next(std::chrono::seconds(2));
                if (!got) {
                    ++r.lost;
                    break;
                }
                if (got->sha != want) continue;  // a late position of the other song
                if (std::abs(got->p - position) > 1.0 / kFps + 1e-9) ++r.wrong;
                r.us.push_back(double(got->rxNs - sent) / 1e3);
                r.stamps.emplace_back(sent, got->rxNs);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double cpu = cpuSeconds(connector.pid()) - cpu0 -
                     idlePerSecond * std::chrono::duration<double>(Clock::now() - began).count();
        r.cpuPerPacketUs = r.sent ? cpu * 1e6 / r.sent : 0;
        return r;
    };
    auto reportRun = [&](const char* what, const RunResult& r, const char* cpuNote = "") {
        char extra[200];
        std::snprintf(extra, sizeof extra, "  lost %d  off by more than a frame %d  CPU %.1f us/packet%s", r.lost,
                      r.wrong, r.cpuPerPacketUs, cpuNote);
        auto s = summarise(r.us);
        report(what, r.us.size(), s, extra);
        return s;
    };
    if (!showOnly) {
        auto r = songChangeRun(packets, std::nullopt);
        auto s = reportRun("song change on every packet", r);
        std::printf("target p99 under 2 ms: %s\n", s.p99 < 2000 && r.lost == 0 ? "met" : "NOT met");
        std::printf("target max under 2 ms: %s\n", s.max < 2000 && r.lost == 0 ? "met" : "NOT met");
        std::vector<size_t> order(r.us.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return r.us[a] > r.us[b]; });
        std::printf("  slowest (sent and received on the monotonic clock, ns):\n");
        for (size_t i = 0; i < std::min<size_t>(order.size(), 10); ++i)
            std::printf("    %8.1f us  sent %lld  received %lld\n", r.us[order[i]],
                        static_cast<long long>(r.stamps[order[i]].first),
                        static_cast<long long>(r.stamps[order[i]].second));
    }

    // Song changes for as long as wrk loads the page's status route (50 clients, its report in `out`).
    auto runUnderWrk = [&](const fs::path& out) {
        Process wrk("/usr/bin/env",
                    {"wrk", "-t2", "-c50", "-d" + std::to_string(webLoadSeconds) + "s", "--latency",
                     "http://127.0.0.1:" + std::to_string(webPort) + "/api/status"},
                    env, {}, {out});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the clients connect
        auto r = songChangeRun(0, Clock::now() + std::chrono::seconds(webLoadSeconds) - std::chrono::seconds(1));
        wrk.wait(std::chrono::seconds(webLoadSeconds + 10));
        return r;
    };
    const bool haveWrk = !showOnly && !noLoad && std::system("command -v wrk > /dev/null 2>&1") == 0;

    // The same while the configuration page's status route is under load from wrk (50 clients),
    // as when several browsers poll it: the timecode path must not suffer.
    if (haveWrk) {
        auto r = runUnderWrk(tmp / "wrk.txt");
        auto s = reportRun("  the same, /api/status under load", r, " (serving the page included)");
        std::string out = readFile(tmp / "wrk.txt");
        auto field = [&](const std::string& key) {
            auto at = out.find(key);
            if (at == std::string::npos) return std::string("?");
            std::istringstream in(out.substr(at + key.size()));
            std::string v;
            in >> v;
            return v;
        };
        std::printf("    wrk meanwhile: %s requests/s, p99 %s (50 clients, 2 threads)\n",
                    field("Requests/sec:").c_str(), field(" 99%").c_str());
        std::printf("    p99 under 2 ms with the page under load: %s\n", s.p99 < 2000 && r.lost == 0 ? "met" : "NOT met");
    } else if (!showOnly && !noLoad) {
        std::printf("  (wrk not installed: no run with /api/status under load; scripts/install-deps adds it)\n");
    }

    // Everything at once, as on a busy evening: wrk on /api/status (50 clients), support bundles
    // uploaded back to back through the page, and a cache rebuild of 100 audio files: written
    // beforehand, then moved into the show's audio folder (the connector hashes each one), out
    // again after a few seconds, and in again, for as long as the run lasts.
    if (haveWrk) {
        constexpr int kFiles = 100;
        constexpr size_t kFileBytes = size_t(8) << 20;
        const fs::path staging = tmp / "staging", audio = tmp / "lor/audio";
        fs::create_directories(staging);
        {
            std::mt19937_64 rng(7);
            std::vector<char> block(kFileBytes);
            for (int i = 0; i < kFiles; ++i) {
                for (size_t k = 0; k + 8 <= block.size(); k += 4096) {
                    uint64_t v = rng();
                    std::memcpy(block.data() + k, &v, 8);
                }
                std::ofstream(staging / ("load" + std::to_string(i) + ".wav"), std::ios::binary)
                    .write(block.data(), std::streamsize(block.size()));
            }
        }
        auto moveAll = [&](const fs::path& from, const fs::path& to) {
            std::error_code ec;
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "load" + std::to_string(i) + ".wav";
                fs::rename(from / name, to / name, ec);
            }
        };
        std::atomic<bool> stop{false};
        std::atomic<int> uploads{0}, uploadFailures{0}, rebuilds{0}, lastFailure{0};
        std::thread uploader([&] {
            while (!stop) {
                int code = postJson(webPort, "/api/upload-support",
                                    R"({"token":"bench","email":"bench@example.invalid","message":"bench"})");
                if (code == 200) {
                    ++uploads;
                } else {
                    ++uploadFailures;
                    lastFailure = code;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
        std::thread mover([&] {
            while (!stop) {
                moveAll(staging, audio);
                ++rebuilds;
                for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                moveAll(audio, staging);
                for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        auto r = runUnderWrk(tmp / "wrk-combined.txt");
        stop = true;
        uploader.join();
        mover.join();
        auto s = reportRun("  the same, page + uploads + hashing", r, " (all the load's work included)");
        std::printf("    meanwhile: %d support uploads (%d failed%s), %d rebuilds of %d audio files of %zu MiB\n",
                    uploads.load(), uploadFailures.load(),
                    uploadFailures ? (", last with status " + std::to_string(lastFailure.load())).c_str() : "",
                    rebuilds.load(), kFiles, kFileBytes >> 20);
        std::printf("    p99 under 2 ms under the combined load: %s\n", s.p99 < 2000 && r.lost == 0 ? "met" : "NOT met");
        std::error_code ec;
        fs::remove_all(staging, ec);
        for (int i = 0; i < kFiles; ++i) fs::remove(audio / ("load" + std::to_string(i) + ".wav"), ec);
    }

    // Then the show at 30 fps, from its start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    feed.drain();
    {
        const int total = int(showSeconds * kFps);
        // Each pass over the 40 s show sends the same frames again: the sends of each frame in order.
        std::vector<std::vector<int64_t>> sendsOfFrame(size_t(40 * kFps + 1));
        double cpu0 = cpuSeconds(connector.pid());
        auto start = Clock::now();
        for (int i = 1; i < total; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1'000'000 / kFps));
            double t = std::fmod(double(i) / kFps, 40.0);
            if (t < 1.0 / kFps) t = 1.0 / kFps;  // never 00:00:00:00, which means "stopped"
            sendsOfFrame[size_t(std::lround(t * kFps))].push_back(sender.send(t));
        }
        double cpu = cpuSeconds(connector.pid()) - cpu0 - idlePerSecond * showSeconds;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 5; ++i) sender.send(0);
        struct Sample {
            double us;
            int64_t sentNs, rxNs;
            double showTime;
            bool start;  // the first position of a song, sent with its start command
        };
        std::vector<Sample> samples;
        int unmatched = 0;
        std::string lastSha;
        for (const auto& pos : feed.drain()) {
            double showTime = pos.sha == second ? kSecondSongStart + pos.p : pos.p;
            long frame = std::lround(showTime * kFps);
            // The latest send of that frame before the position's receipt.
            int64_t best = 0;
            if (frame > 0 && frame < long(sendsOfFrame.size()))
                for (int64_t at : sendsOfFrame[size_t(frame)])
                    if (at <= pos.rxNs) best = at;
            if (pos.sha != first && pos.sha != second) best = 0;
            const bool start = pos.sha != lastSha;
            lastSha = pos.sha;
            if (best == 0) {
                ++unmatched;
                continue;
            }
            samples.push_back({double(pos.rxNs - best) / 1e3, best, pos.rxNs, showTime, start});
        }
        std::vector<double> all, starts, within;
        for (const auto& s : samples) {
            all.push_back(s.us);
            (s.start ? starts : within).push_back(s.us);
        }
        char extra[160];
        std::snprintf(extra, sizeof extra, "  unmatched %d  CPU %.1f us/packet (%d packets)", unmatched,
                      cpu * 1e6 / total, total);
        auto s = summarise(all);
        report("show at 30 fps (pos every 500 ms)", all.size(), s, extra);
        report("  of which song starts", starts.size(), summarise(starts), "");
        report("  of which positions within a song", within.size(), summarise(within), "");
        std::printf("target p99 under 2 ms over at least 1,000 samples: %s\n",
                    all.size() >= 1000 && s.p99 < 2000 ? "met" : "NOT met");
        std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.us > b.us; });
        std::printf("  slowest (sent and received on the monotonic clock, ns):\n");
        for (size_t i = 0; i < std::min<size_t>(samples.size(), 10); ++i)
            std::printf("    %8.1f us  show time %6.2f s%s  sent %lld  received %lld\n", samples[i].us,
                        samples[i].showTime, samples[i].start ? " (song start)" : "",
                        static_cast<long long>(samples[i].sentNs), static_cast<long long>(samples[i].rxNs));
    }
    host->stop(connector);
    connector.wait();
    return 0;
}
