#include "internal/core/lor/event_debouncer.hpp"

namespace lumitrove::lor {

std::shared_ptr<EventDebouncer> EventDebouncer::NewEventDebouncer(Scheduler& scheduler,
                                                                  std::chrono::nanoseconds interval) {
    auto d = std::make_shared<EventDebouncer>(scheduler, interval);
    std::lock_guard lock(d->mutex_);
    d->arm();
    return d;
}

EventDebouncer::EventDebouncer(Scheduler& scheduler, std::chrono::nanoseconds interval)
    : scheduler_(scheduler), debounce_(interval) {}

EventDebouncer::~EventDebouncer() { stop(); }

// The scheduler's timers are one-shot, so the ticker re-arms itself after every tick.
void EventDebouncer::arm() {
    if (stopped_) return;
    ticker_ = scheduler_.after(debounce_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->processEvents();
    });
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
