// How many ArtTimeCode packets a second the node and the timecode listener sustain from a loopback
// sender, with every node and listener task on one io thread pinned to one core, and what each
// packet costs in CPU on that thread. LOR sends at most 30 packets a second: headroom_vs_lor is the
// sustained rate divided by 30. Run it inside `unshare -n` with lo up if you like; it only uses 127.0.0.1.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <ctime>
#include <thread>

#include "internal/artnet/packet.hpp"
#include "internal/core/lor/timecode_listener.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace lumitrove;
using namespace std::chrono_literals;

constexpr double kLorPacketsPerSecond = 30;

double threadCpuSeconds(pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void pinToCore(std::thread& t, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
}

// A started listener whose node binds an ephemeral loopback port; all its tasks run on one thread.
struct Rig {
    Rig() : guard(asio::make_work_guard(io)) {
        io_thread = std::thread([this] { io.run(); });
        pinToCore(io_thread, 0);
        lor::ArtNetListenerDeps deps;
        deps.executor = io.get_executor();
        deps.log = Logger::discard();
        deps.nodeLogger = [] { return artnet::NewLogger([](auto, auto, auto&) {}, artnet::LogLevel::Error); };
        deps.nodeOptions.listenPort = 0;
        deps.nodeOptions.pollReplyTo = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 9);
        listener = std::make_shared<lor::ArtNetListener>(lor::LORConfig{}, deps);
        listener->timecodeHandler.store([this](const lor::TimecodeEvent&) {
            received.fetch_add(1, std::memory_order_relaxed);
            std::lock_guard lock(mu);
            cv.notify_one();
        });
        if (listener->Start(Context::background())) std::abort();
        for (int i = 0; i < 1000 && !listener->node()->localEndpoint(); ++i) std::this_thread::sleep_for(1ms);
        auto local = listener->node()->localEndpoint();
        if (!local) std::abort();
        target = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), local->port());
    }
    ~Rig() {
        listener->Stop();
        guard.reset();
        io.stop();
        io_thread.join();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread io_thread;
    std::shared_ptr<lor::ArtNetListener> listener;
    udp::endpoint target;
    std::atomic<uint64_t> received{0};
    std::mutex mu;
    std::condition_variable cv;
};

// Sends `count` packets keeping at most `window` unhandled, so the socket buffer never overflows.
// Returns the number presumed lost (a window that stalled for 200 ms is written off).
uint64_t sendWindowed(Rig& rig, udp::socket& sender, const std::vector<uint8_t>& packet, uint64_t count,
                      uint64_t window) {
    uint64_t sent = 0, lost = 0;
    const uint64_t base = rig.received.load();
    while (sent < count) {
        while (sent < count && sent - (rig.received.load() - base) - lost < window) {
            sender.send_to(asio::buffer(packet), rig.target);
            ++sent;
        }
        std::unique_lock lock(rig.mu);
        if (!rig.cv.wait_for(lock, 200ms, [&] { return sent - (rig.received.load() - base) - lost < window; }))
            lost = sent - (rig.received.load() - base);
    }
    std::unique_lock lock(rig.mu);
    if (!rig.cv.wait_for(lock, 1s, [&] { return rig.received.load() - base + lost >= count; }))
        lost = count - (rig.received.load() - base);
    return lost;
}

void BM_NodeAndListenerLoopback(benchmark::State& state) {
    Rig rig;
    asio::io_context senderIo;
    udp::socket sender(senderIo, udp::v4());
    // Non-zero timecode of a running show: no transition after the first packet.
    const auto packet = artnet::encodeArtTimeCode(artnet::ArtTimeCode{0, 14, 0, 11, 30, 20, 10, 3});
    const uint64_t batch = 2000;
    uint64_t lost = 0, total = 0;
    const double cpu0 = threadCpuSeconds(rig.io_thread.native_handle());
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        lost += sendWindowed(rig, sender, packet, batch, uint64_t(state.range(0)));
        total += batch;
    }
    const double cpu = threadCpuSeconds(rig.io_thread.native_handle()) - cpu0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetItemsProcessed(int64_t(total - lost));
    state.counters["lost"] = double(lost);
    state.counters["io_cpu_us_per_packet"] = total > lost ? cpu * 1e6 / double(total - lost) : 0;
    state.counters["headroom_vs_lor"] = double(total - lost) / seconds / kLorPacketsPerSecond;
    // What one fully busy core could take, judged by the io thread's CPU time alone; on a shared,
    // loaded machine this is steadier than the wall-clock rate.
    if (cpu > 0) state.counters["cpu_bound_headroom_vs_lor"] = double(total - lost) / cpu / kLorPacketsPerSecond;
}
BENCHMARK(BM_NodeAndListenerLoopback)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The listener's own share: state update, silence-timer reset and handler call for one packet.
void BM_GotTimeCode(benchmark::State& state) {
    Rig rig;
    const artnet::Packet packet = artnet::ArtTimeCode{0, 14, 0, 11, 30, 20, 10, 3};
    for (auto _ : state) rig.listener->gotTimeCode(packet);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GotTimeCode);

void BM_DecodeTimeCode(benchmark::State& state) {
    const auto bytes = artnet::encodeArtTimeCode(artnet::ArtTimeCode{0, 14, 0, 11, 30, 20, 10, 3});
    for (auto _ : state) benchmark::DoNotOptimize(artnet::decodePacket(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeTimeCode);

void BM_EncodePollReply(benchmark::State& state) {
    artnet::NodeConfig config;
    config.Name = "Lumitrove-LOR";
    for (auto _ : state) benchmark::DoNotOptimize(artnet::encodeArtPollReply(artnet::ArtPollReplyFromConfig(config)));
}
BENCHMARK(BM_EncodePollReply);

}  // namespace

BENCHMARK_MAIN();
