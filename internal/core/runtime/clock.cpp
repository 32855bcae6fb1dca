#include "internal/core/runtime/clock.hpp"

namespace lumitrove {

namespace {
// Initialised during static initialisation, before main runs.
const SteadyTime gProcessStart = std::chrono::steady_clock::now();
}  // namespace

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

SteadyTime processStartTime() { return gProcessStart; }

Duration sinceProcessStart() { return std::chrono::steady_clock::now() - gProcessStart; }

}  // namespace lumitrove
