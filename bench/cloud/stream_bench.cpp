// Streaming a requested 256 MiB file through the send queue to the stand-in cloud over loopback
// TLS: resident memory growth during the stream (target below 8 MiB) and throughput, next to a
// raw TLS transfer of the same file with openssl s_server/s_client in the same run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "internal/core/cloud/cloud_link.hpp"
#include "internal/core/runtime/executor.hpp"
#include "tests/core/cloud/standin_process.hpp"
#include "tests/core/cloud/test_support.hpp"

using namespace lumitrove;
using namespace lumitrove::cloud;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long v = 0;
            in >> v;
            return v;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

struct OneFile : MediaSource {
    std::string hash, path;
    std::string FindFileByHash(const std::string& h) override { return h == hash ? path : ""; }
    void PopulateGlobalMediaCache() override {}
};

pid_t spawnShell(const std::string& cmd, int stdinFd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (stdinFd >= 0) ::dup2(stdinFd, 0);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Seconds for openssl s_client to push the file to openssl s_server over loopback TLS, timed until
// the server has written every byte (s_client does not finish its writes when stdin ends, so it
// is kept open and stopped afterwards).
double rawTlsSeconds(const std::filesystem::path& certs, const std::filesystem::path& file,
                     const std::filesystem::path& received) {
    int port = 20000 + ::getpid() % 20000;
    int keepOpen[2];
    if (::pipe(keepOpen) != 0) return -1;
    std::string server = "exec openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                         " -cert '" + (certs / "server.pem").string() + "' -key '" +
                         (certs / "server-key.pem").string() + "' > '" + received.string() + "' 2>/dev/null";
    std::string client = "exec openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " < '" +
                         file.string() + "' > /dev/null 2>&1";
    pid_t s = spawnShell(server, keepOpen[0]);
    ::close(keepOpen[0]);
    std::this_thread::sleep_for(500ms);
    auto size = std::filesystem::file_size(file);
    auto t0 = SteadyClock::now();
    pid_t c = spawnShell(client, -1);
    std::error_code ec;
    while (std::filesystem::file_size(received, ec) < size && SteadyClock::now() - t0 < 300s)
        std::this_thread::sleep_for(2ms);
    double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    ::kill(c, SIGTERM);
    ::kill(s, SIGTERM);
    ::waitpid(c, nullptr, 0);
    ::waitpid(s, nullptr, 0);
    ::close(keepOpen[1]);
    return std::filesystem::file_size(received, ec) >= size ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    if (!std::getenv("LUMITROVE_BIN_DIR")) {
        auto bin = std::filesystem::absolute(argv[0]).parent_path().parent_path() / "bin";
        ::setenv("LUMITROVE_BIN_DIR", bin.c_str(), 1);
    }
    auto dir = std::filesystem::temp_directory_path() / ("lt-stream-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "song.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        uint32_t x = 777;
        for (size_t i = 0; i < mib; ++i) {
            for (auto& c : block) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    auto log = Logger::discard();
    OneFile media;
    media.path = file.string();
    media.hash = calculateSHA256(file, log);

    testing::StandIn cloud({"--state", (dir / "certs").string(), "--token", "bench"});
    ::setenv("SSL_CERT_FILE", cloud.caPath().c_str(), 1);
    double oursSecs = 0;
    long growth = 0;
    {
        Runtime rt(2, 2);
        CloudLinkOptions o;
        o.url = cloud.connectorUrl();
        o.timeServerUrl = cloud.timeUrl();
        auto link = std::make_unique<CloudLink>(
            rt.executor(), rt.blocking(), rt.files().get_executor(), [] { return std::pair<std::string, std::string>("bench", ""); }, log,
            SystemClock::instance(), o);
        link->setMediaSource(&media);
        link->initWs();
        if (!testing::waitUntil([&] { return link->connected(); }, 20s)) {
            std::fprintf(stderr, "no connection to the stand-in\n");
            return 1;
        }
        std::this_thread::sleep_for(300ms);  // let the post-connect work settle
        long before = rssKiB();
        std::atomic<bool> done{false};
        std::atomic<long> peak{before};
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak.load(), rssKiB());
                std::this_thread::sleep_for(5ms);
            }
        });
        auto t0 = SteadyClock::now();
        cloud.send("req " + media.hash);
        auto ev = cloud.waitEvent("file", 600s);
        oursSecs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        done = true;
        sampler.join();
        growth = peak - before;
        if (!ev || (*ev)["hash"] != media.hash || (*ev)["bytes"] != mib * 1048576 + 1) {
            std::fprintf(stderr, "the stand-in did not receive the file intact\n");
            return 1;
        }
        link->closeWs();
        rt.stop();
        link.reset();
    }
    double rawSecs = rawTlsSeconds(dir / "certs", file, dir / "received.bin");
    std::filesystem::remove_all(dir);

    double mb = static_cast<double>(mib);
    std::printf("send queue stream %zu MiB: %.2f s (%.0f MiB/s), RSS growth %ld KiB (target < 8192 KiB) %s\n", mib,
                oursSecs, mb / oursSecs, growth, growth < 8192 ? "PASS" : "FAIL");
    if (rawSecs > 0)
        std::printf("raw TLS (openssl s_client -> s_server) %zu MiB: %.2f s (%.0f MiB/s); ours at %.2fx (aim >= 0.5)\n",
                    mib, rawSecs, mb / rawSecs, rawSecs / oursSecs);
    return growth < 8192 ? 0 : 1;
}
