// Media hash throughput on a 256 MiB file, against `openssl dgst -sha256` on the same file in the
// same run. Target: at least 0.9x the reference. Where there is no openssl program (the Windows
// build under Wine) only our own figure is printed; run-bench sets it beside the native one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/core/cloud/media_catalogue.hpp"

using namespace lumitrove;
using SteadyClock = std::chrono::steady_clock;

namespace {

double secondsOf(const std::function<void()>& fn, int runs) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = SteadyClock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    auto path = std::filesystem::temp_directory_path() /
                ("lt-hash-bench-" + std::to_string(SteadyClock::now().time_since_epoch().count()));
    {
        std::ofstream out(path, std::ios::binary);
        std::vector<char> block(1 << 20);
        uint32_t x = 12345;
        for (size_t i = 0; i < mib; ++i) {
            for (auto& c : block) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    auto log = Logger::discard();
    std::string ours;
    // One untimed pass each so both read from the page cache.
    ours = cloud::calculateSHA256(path, log);
    std::string cmd = "openssl dgst -sha256 '" + path.string() + "' > /dev/null 2>&1";
    const bool haveReference = std::system(cmd.c_str()) == 0;
    double tOurs = secondsOf([&] { ours = cloud::calculateSHA256(path, log); }, 3);
    double tRef = haveReference ? secondsOf([&] { (void)std::system(cmd.c_str()); }, 3) : 0;
    std::filesystem::remove(path);

    double mb = static_cast<double>(mib);
    std::printf("media hash  %zu MiB: %.3f s (%.0f MiB/s), hash %s\n", mib, tOurs, mb / tOurs, ours.c_str());
    if (!haveReference) {
        std::printf("openssl dgst: not available here, no ratio\n");
        return 0;
    }
    double ratio = tRef / tOurs;
    std::printf("openssl dgst %zu MiB: %.3f s (%.0f MiB/s)\n", mib, tRef, mb / tRef);
    std::printf("ratio (ours/openssl throughput): %.2f  target >= 0.90  %s\n", ratio, ratio >= 0.9 ? "PASS" : "FAIL");
    return ratio >= 0.9 ? 0 : 1;
}
