#pragma once
// The bounded buffer both folder watchers hand their notices through: a reader thread pushes,
// next() takes, and lost notices are counted and reported as one overflow error ahead of the
// rest. Included only by the fs_watch_*.cpp files.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/platform/fs_watch.hpp"

namespace lumitrove::platform {

class FsNoticeQueue {
public:
    explicit FsNoticeQueue(FsWatchOptions options) : capacity_(options.bufferSize ? options.bufferSize : 1),
                                                     fullWait_(options.fullWait) {}

    // Waits for room up to fullWait; past that the notice is dropped and counted, because a
    // reader stuck here would let the system's own queue overflow and lose events silently.
    void push(FsNotice n) {
        std::unique_lock lock(mu_);
        bool room = cv_.wait_for(lock, fullWait_, [&] { return closed_ || queue_.size() < capacity_; });
        if (closed_) return;
        if (!room) {
            ++dropped_;
        } else {
            queue_.push_back(std::move(n));
        }
        cv_.notify_all();
    }

    // The system itself lost events.
    void overflow() {
        std::lock_guard lock(mu_);
        ++dropped_;
        cv_.notify_all();
    }

    std::optional<FsNotice> next() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || dropped_ > 0 || !queue_.empty(); });
        if (closed_) return std::nullopt;
        // The loss is reported first, so the caller's rescan also covers whatever is still queued.
        if (dropped_ > 0) {
            Error e("event buffer overflow: " + std::to_string(dropped_) + " events dropped", std::string(kFsOverflow));
            dropped_ = 0;
            return FsNotice(std::move(e));
        }
        FsNotice n = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
        return n;
    }

    // Drops what is pending and wakes every waiter; true only for the first call.
    bool close() {
        {
            std::lock_guard lock(mu_);
            if (closed_) return false;
            closed_ = true;
            queue_.clear();
        }
        cv_.notify_all();
        return true;
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    const size_t capacity_;
    const std::chrono::milliseconds fullWait_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<FsNotice> queue_;
    size_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace lumitrove::platform
