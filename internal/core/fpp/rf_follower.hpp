#pragma once
// Following the Remote Falcon listener's log: new complete lines from the end of the file as it
// was when following began, surviving the file's absence, replacement and truncation.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/runtime/error.hpp"
#include "internal/platform/read_file.hpp"

namespace lumitrove::fpp {

// The sequence named in "Queuing winning|requested sequence <name> at index", anywhere in line.
Result<std::string> extractSequenceName(std::string_view line);

// LUMITROVE_RF_LOG, else FPP's own place for the listener's log.
std::filesystem::path defaultRFLogPath();

class LineFollower {
public:
    static constexpr size_t kMaxLine = 1 << 20;

    explicit LineFollower(std::filesystem::path path);
    ~LineFollower();
    LineFollower(const LineFollower&) = delete;
    LineFollower& operator=(const LineFollower&) = delete;

    // Opens the file at its current end when it exists; fails only when nothing can be followed.
    Status start();
    // The complete lines written since the last call, without their line ends. A file that
    // appears later, or replaces the followed one, is read from its start; the rest of the
    // replaced file is read first. A line longer than kMaxLine is dropped with an error.
    struct Poll {
        std::vector<std::string> lines;
        std::vector<Error> errors;
    };
    Poll poll();

private:
    void readAvailable(Poll& out);
    void closeFile();

    std::filesystem::path path_;
    std::unique_ptr<platform::ReadFile> file_;
    uint64_t offset_ = 0;
    std::string partial_;
    bool discarding_ = false;  // inside an over-long line
};

}  // namespace lumitrove::fpp
