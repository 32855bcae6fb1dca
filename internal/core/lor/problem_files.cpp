#include "internal/core/lor/problem_files.hpp"

namespace lumitrove::lor {

bool ProblemFileTable::shouldLogSequenceError(std::string_view path) const {
    std::lock_guard lock(mu_);
    const auto it = reported_.find(std::string(path));
    return it == reported_.end() || clock_.now() - it->second >= kReportInterval;
}

void ProblemFileTable::markSequenceAsProblematic(std::string_view path) {
    const auto now = clock_.now();
    std::lock_guard lock(mu_);
    reported_[std::string(path)] = now;
}

}  // namespace lumitrove::lor
