#include "internal/core/lor/event_debouncer.hpp"

namespace lumitrove::lor {

std::unique_ptr<EventDebouncer> EventDebouncer::NewEventDebouncer(Scheduler& scheduler,
                                                                  std::chrono::nanoseconds interval) {
    return std::make_unique<EventDebouncer>(scheduler, interval);
}

EventDebouncer::EventDebouncer(Scheduler& scheduler, std::chrono::nanoseconds interval)
    : scheduler_(scheduler), debounce_(interval) {
    std::lock_guard lock(mutex_);
    arm();
}

EventDebouncer::~EventDebouncer() { stop(); }

// The scheduler's timers are one-shot, so the ticker re-arms itself after every tick.
void EventDebouncer::arm() {
    if (stopped_) return;
    ticker_ = scheduler_.after(debounce_, [this] { processEvents(); });
}

void EventDebouncer::AddEvent(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    events_[path] = Pending{scheduler_.clock().now(), std::move(handler)};
}

void EventDebouncer::processEvents() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    const SteadyTime now = scheduler_.clock().now();
    for (auto it = events_.begin(); it != events_.end();) {
        if (now - it->second.at < debounce_) {
            ++it;
            continue;
        }
        if (it->second.handler) it->second.handler(it->first);
        it = events_.erase(it);
    }
    arm();
}

void EventDebouncer::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    events_.clear();
    if (ticker_) ticker_->stop();
    ticker_.reset();
}

size_t EventDebouncer::pendingCount() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

}  // namespace lumitrove::lor
