// Building the LOR media cache for 100 audio files of 10 MiB, against `openssl dgst -sha256` over the
// same files in the same run. Target: at most 1.2x openssl's time.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/core/cloud/media_catalogue.hpp"
#include "internal/core/lor/media_cache.hpp"

namespace fs = std::filesystem;
using namespace lumitrove;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100;
    const size_t size = (argc > 2 ? std::atoi(argv[2]) : 10) * size_t(1) << 20;
    fs::path dir = fs::temp_directory_path() / ("lt-bench-cache-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::printf("writing %d files of %zu MiB in %s\n", files, size >> 20, dir.c_str());
    std::vector<std::pair<std::string, std::string>> mappings;
    std::mt19937_64 rng(42);
    std::vector<char> block(1 << 20);
    for (int i = 0; i < files; ++i) {
        fs::path p = dir / ("song" + std::to_string(i) + ".wav");
        std::ofstream out(p, std::ios::binary);
        for (size_t done = 0; done < size; done += block.size()) {
            for (auto& c : block) c = static_cast<char>(rng());
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        mappings.emplace_back("seq" + std::to_string(i) + ".loredit", p.string());
    }

    // openssl first and then the cache, both with the files in the page cache after the write.
    std::string cmd = "openssl dgst -sha256";
    for (const auto& m : mappings) cmd += " '" + m.second + "'";
    cmd += " > /dev/null";
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double openssl = seconds(std::chrono::steady_clock::now() - t0);

    Logger log = Logger::discard();
    lor::MediaCache cache(log, SystemClock::instance(), [&](const std::string& p) { return cloud::calculateSHA256(p, log); });
    t0 = std::chrono::steady_clock::now();
    cache.buildMediaCache(mappings);
    double ours = seconds(std::chrono::steady_clock::now() - t0);

    fs::remove_all(dir);
    if (rc != 0 || cache.getCacheSize() != static_cast<size_t>(files)) {
        std::printf("failed: openssl status %d, %zu entries cached\n", rc, cache.getCacheSize());
        return 1;
    }
    const double ratio = ours / openssl;
    std::printf("openssl dgst -sha256: %.3f s\nbuildMediaCache:      %.3f s\nratio: %.2fx (target at most 1.2x) %s\n",
                openssl, ours, ratio, ratio <= 1.2 ? "met" : "NOT met");
    return 0;
}
