#pragma once
// Time sources. Code that waits or rate-limits takes a Clock so tests drive time instead of sleeping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumitrove {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime now() const = 0;
    virtual WallTime wallNow() const = 0;
};

class SystemClock final : public Clock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    static SystemClock& instance();
};

// A clock that moves only when a test advances it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SteadyTime start = SteadyTime{} + std::chrono::hours(1),
                         WallTime wallStart = WallTime{} + std::chrono::hours(24 * 365 * 55))
        : steady_(start.time_since_epoch().count()), wall_(wallStart.time_since_epoch().count()) {}

    SteadyTime now() const override { return SteadyTime(SteadyTime::duration(steady_.load())); }
    WallTime wallNow() const override { return WallTime(WallTime::duration(wall_.load())); }

    void advance(Duration d) {
        steady_ += std::chrono::duration_cast<SteadyTime::duration>(d).count();
        wall_ += std::chrono::duration_cast<WallTime::duration>(d).count();
    }
    void setWall(WallTime t) { wall_ = t.time_since_epoch().count(); }

private:
    std::atomic<SteadyTime::duration::rep> steady_;
    std::atomic<WallTime::duration::rep> wall_;
};

// Monotonic time since the process started; the start is taken when the program loads.
SteadyTime processStartTime();
Duration sinceProcessStart();

}  // namespace lumitrove
