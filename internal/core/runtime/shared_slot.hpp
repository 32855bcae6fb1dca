#pragma once
// A shared_ptr that one thread replaces while others read it.
//
// Used instead of std::atomic<std::shared_ptr>: libstdc++ 12 implements that with a lock bit whose
// unlock after a load is relaxed, so the read of the pointer is not ordered before the next
// writer's lock (ThreadSanitizer reports it, and a weakly ordered CPU may act on it). A plain mutex
// costs the same here, since that implementation is not lock-free either.
#include <memory>
#include <mutex>
#include <utility>

namespace lumitrove {

template <class T>
class SharedSlot {
public:
    SharedSlot() = default;
    explicit SharedSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(m_);
        return p_;
    }

    // The value replaced is released after the lock is let go: its destructor may be long or log.
    void store(std::shared_ptr<T> p) {
        {
            std::lock_guard lock(m_);
            p_.swap(p);
        }
    }

private:
    mutable std::mutex m_;
    std::shared_ptr<T> p_;
};

}  // namespace lumitrove
