#pragma once
// Remembers when each unreadable sequence file was last reported, so that one broken file is
// logged at most once every 5 minutes. Safe for concurrent use; never emptied.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/core/runtime/clock.hpp"

namespace lumitrove::lor {

class ProblemFileTable {
public:
    static constexpr std::chrono::minutes kReportInterval{5};

    explicit ProblemFileTable(const Clock& clock = SystemClock::instance()) : clock_(clock) {}

    // True when the path was never reported or its last report is at least 5 minutes old.
    bool shouldLogSequenceError(std::string_view path) const;
    // Enters or re-enters the path with the current instant.
    void markSequenceAsProblematic(std::string_view path);

private:
    const Clock& clock_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, SteadyTime> reported_;
};

}  // namespace lumitrove::lor
