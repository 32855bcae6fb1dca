#pragma once
// Test support on every host: the build's bin folder, whole-file reads, fresh temporary folders.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumitrove::testing {

inline std::filesystem::path binDir() {
    const char* d = std::getenv("LUMITROVE_BIN_DIR");
    return std::filesystem::absolute(d ? std::filesystem::path(d) : std::filesystem::path("build/bin"));
}

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A new folder under the temporary folder, readable by its owner only; throws when none can be made.
inline std::filesystem::path makeTempDir(const std::string& prefix) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[16];
        std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(rd()));
        auto p = std::filesystem::temp_directory_path() / (prefix + name);
        std::error_code ec;
        if (std::filesystem::create_directory(p, ec)) {
            std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
            return p;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

// A fresh temporary folder, removed at the end of the test unless LUMITROVE_KEEP_TEST_DIRS is set
// (then its logs stay for a look after a failure).
class TempDir {
public:
    TempDir() : path_(makeTempDir("lt-test-")) {}
    ~TempDir() {
        if (const char* keep = std::getenv("LUMITROVE_KEEP_TEST_DIRS"); keep && *keep) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

private:
    std::filesystem::path path_;
};

// Polls until the file contains the text (true) or the time runs out (false).
inline bool waitForText(const std::filesystem::path& file, const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// What a failure message needs from a long log, short enough to survive a truncated CI report: the
// lines naming a problem, then the last `tail` lines.
inline std::string logDigest(const std::filesystem::path& file, size_t tail = 25) {
    const std::string text = readFile(file);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::string problems, last;
    for (const auto& line : lines)
        for (const char* mark : {"ERROR", "WARN", "Failed", "failed", "error="})
            if (line.find(mark) != std::string::npos) {
                problems += line + "\n";
                break;
            }
    for (size_t i = lines.size() > tail ? lines.size() - tail : 0; i < lines.size(); ++i) last += lines[i] + "\n";
    return "--- problems in " + file.filename().string() + ":\n" + problems + "--- its last " +
           std::to_string(tail) + " lines:\n" + last;
}

}  // namespace lumitrove::testing
