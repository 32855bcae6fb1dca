// Streaming a requested 256 MiB file through the send queue to the stand-in cloud over loopback
// TLS: resident memory growth during the stream (target below 8 MiB) and throughput, next to a
// raw TLS transfer of the same file with openssl s_server/s_client in the same run.
//
// The Windows build of this program runs under Wine and drives the same native stand-in (Wine
// starts a Linux program like any other); run-bench hands it the native bin folder in
// LUMITROVE_NATIVE_BIN_DIR. Its raw TLS reference is the native run's.
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/core/cloud/cloud_link.hpp"
#include "internal/core/runtime/executor.hpp"
#include "tests/core/cloud/test_support.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wine_path.hpp"

using namespace lumitrove;
using namespace lumitrove::cloud;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace lt = lumitrove::testing;

namespace {

#ifdef _WIN32
long rssKiB() {
    PROCESS_MEMORY_COUNTERS c{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
    return static_cast<long>(c.WorkingSetSize / 1024);
}

// The stand-in is a Linux program: it is started through its Z: name and reads and prints host
// paths, which Wine translates for us.
std::string hostPath(const fs::path& p) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix) throw std::runtime_error("not running under Wine: the native stand-in cannot be started");
    char* s = toUnix(fs::absolute(p).c_str());
    if (!s) throw std::runtime_error("no host path for " + p.string());
    std::string out = s;
    HeapFree(GetProcessHeap(), 0, s);
    return out;
}
fs::path fromHostPath(const std::string& p) { return lt::zDrivePath(p); }
fs::path standinProgram() {
    const char* dir = std::getenv("LUMITROVE_NATIVE_BIN_DIR");
    if (!dir) throw std::runtime_error("LUMITROVE_NATIVE_BIN_DIR must name the native build's bin folder");
    // scripts/wine-run hands the folder on by its Z: name.
    return fs::path(dir) / "lumitrove-cloud-standin";
}
#else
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
std::string hostPath(const fs::path& p) { return fs::absolute(p).string(); }
fs::path fromHostPath(const std::string& p) { return p; }
fs::path standinProgram() { return lt::binDir() / "lumitrove-cloud-standin"; }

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
double rawTlsSeconds(const fs::path& certs, const fs::path& file, const fs::path& received) {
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
    auto size = fs::file_size(file);
    auto t0 = SteadyClock::now();
    pid_t c = spawnShell(client, -1);
    std::error_code ec;
    while (fs::file_size(received, ec) < size && SteadyClock::now() - t0 < 300s) std::this_thread::sleep_for(2ms);
    double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    ::kill(c, SIGTERM);
    ::kill(s, SIGTERM);
    ::waitpid(c, nullptr, 0);
    ::waitpid(s, nullptr, 0);
    ::close(keepOpen[1]);
    return fs::file_size(received, ec) >= size ? secs : -1;
}
#endif

struct OneFile : MediaSource {
    std::string hash, path;
    std::string FindFileByHash(const std::string& h) override { return h == hash ? path : ""; }
    void PopulateGlobalMediaCache() override {}
};

// The stand-in's commands, appended to the file it follows: Wine cannot hand a pipe to a Linux
// program, so both builds talk to it through files.
void command(const fs::path& file, const std::string& line) {
    std::ofstream(file, std::ios::binary | std::ios::app) << line << "\n" << std::flush;
}

// The stand-in's JSON lines, read from the file its output goes to.
class StandInEvents {
public:
    explicit StandInEvents(fs::path file) : file_(std::move(file)) {}
    std::optional<json> wait(const std::string& event, std::chrono::seconds timeout) {
        auto deadline = SteadyClock::now() + timeout;
        do {
            std::string text = lt::readFile(file_);
            for (size_t end; (end = text.find('\n', seen_)) != std::string::npos; seen_ = end + 1) {
                auto j = json::parse(text.substr(seen_, end - seen_), nullptr, false);
                if (j.is_object() && j.value("event", "") == event) {
                    seen_ = end + 1;
                    return j;
                }
            }
            std::this_thread::sleep_for(10ms);
        } while (SteadyClock::now() < deadline);
        return std::nullopt;
    }

private:
    fs::path file_;
    size_t seen_ = 0;
};

}  // namespace

int main(int argc, char** argv) try {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    if (!std::getenv("LUMITROVE_BIN_DIR")) {
        auto bin = fs::absolute(argv[0]).parent_path().parent_path() / "bin";
        lt::setEnv("LUMITROVE_BIN_DIR", bin.string());
    }
    lt::TempDir dir;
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

    StandInEvents events(dir / "cloud.jsonl");
    const fs::path commands = dir / "commands.txt";
    std::ofstream{commands};
    lt::Process cloud(standinProgram(),
                      {"--state", hostPath(dir / "certs"), "--token", "bench", "--commands", hostPath(commands)},
                      {{"PATH", "/usr/bin:/bin"}}, {}, {dir / "cloud.jsonl"});
    // Under Wine a Linux child may outlive TerminateProcess: it is told to go on every way out.
    struct Quit {
        const fs::path& commands;
        ~Quit() { command(commands, "quit"); }
    } quit{commands};
    auto ca = events.wait("ca", 20s);
    auto listening = events.wait("listening", 20s);
    if (!ca || !listening) {
        std::fprintf(stderr, "the stand-in did not start:\n%s", lt::readFile(dir / "cloud.jsonl").c_str());
        return 1;
    }
    const int port = (*listening)["port"].get<int>();
    lt::setEnv("SSL_CERT_FILE", fromHostPath((*ca)["path"].get<std::string>()).string());
    double oursSecs = 0;
    long growth = 0;
    {
        Runtime rt(2, 2);
        CloudLinkOptions o;
        o.url = "wss://localhost:" + std::to_string(port) + "/connector/";
        o.timeServerUrl = "wss://127.0.0.1:" + std::to_string(port) + "/ws";
        auto link = std::make_unique<CloudLink>(
            rt.executor(), rt.blocking(), rt.files().get_executor(),
            [] { return std::pair<std::string, std::string>("bench", ""); }, log, SystemClock::instance(), o);
        link->setMediaSource(&media);
        link->initWs();
        if (!cloud::testing::waitUntil([&] { return link->connected(); }, 20s)) {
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
        command(commands, "req " + media.hash);
        auto ev = events.wait("file", 600s);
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

    double mb = static_cast<double>(mib);
    std::printf("send queue stream %zu MiB: %.2f s (%.0f MiB/s), RSS growth %ld KiB (target < 8192 KiB) %s\n", mib,
                oursSecs, mb / oursSecs, growth, growth < 8192 ? "PASS" : "FAIL");
#ifndef _WIN32
    double rawSecs = rawTlsSeconds(dir / "certs", file, dir / "received.bin");
    if (rawSecs > 0)
        std::printf("raw TLS (openssl s_client -> s_server) %zu MiB: %.2f s (%.0f MiB/s); ours at %.2fx (aim >= 0.5)\n",
                    mib, rawSecs, mb / rawSecs, rawSecs / oursSecs);
#endif
    return growth < 8192 ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "stream bench: %s\n", e.what());
    return 1;
}
