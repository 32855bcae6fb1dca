#pragma once
// Turns bursts of change events into one call per path: a path is handed to its handler once it
// has been quiet for the debounce time, checked on a ticker with the same period.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/runtime/scheduler.hpp"

namespace lumitrove::lor {

class EventDebouncer : public std::enable_shared_from_this<EventDebouncer> {
public:
    using Handler = std::function<void(const std::string& path)>;

    // Starts the ticker at once; the scheduler's clock is the clock of the quiet time. The ticker
    // holds the debouncer weakly, so a tick that fires while it is destroyed does nothing.
    static std::shared_ptr<EventDebouncer> NewEventDebouncer(Scheduler& scheduler, std::chrono::nanoseconds interval);
    EventDebouncer(Scheduler& scheduler, std::chrono::nanoseconds interval);
    ~EventDebouncer();

    // Notes an event for the path now. Each path keeps the handler of its own latest event, so
    // paths that settle in the same tick are each processed as their own last event says.
    void AddEvent(const std::string& path, Handler handler);

    // One tick: runs, under the lock, the handler of every path quiet for at least the interval.
    void processEvents();

    // Stops the ticker and drops pending paths; waits for a tick that is running.
    void stop();

    size_t pendingCount() const;

private:
    void arm();

    struct Pending {
        SteadyTime at;
        Handler handler;
    };
    Scheduler& scheduler_;
    const std::chrono::nanoseconds debounce_;
    mutable std::mutex mutex_;
    std::map<std::string, Pending> events_;
    std::shared_ptr<TimerHandle> ticker_;
    bool stopped_ = false;
};

}  // namespace lumitrove::lor
