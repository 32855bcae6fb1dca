#pragma once
// Cancellation contexts with parent/child cancellation, and wait groups.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace lumitrove {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Deregisters a cancellation callback when destroyed.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
    CancelRegistration& operator=(CancelRegistration&& o) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration() { reset(); }
    void reset();

private:
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
public:
    // A root context; it is cancelled only by cancel().
    static ContextPtr background();
    // A context cancelled with its parent, or on its own.
    static ContextPtr withParent(const ContextPtr& parent);
    ContextPtr child() { return withParent(shared_from_this()); }

    void cancel();
    bool cancelled() const;

    // Runs cb once on cancellation (at once, on this thread, when already cancelled).
    [[nodiscard]] CancelRegistration onCancel(std::function<void()> cb);

    void wait() const;
    // True when cancelled within d.
    bool waitFor(std::chrono::nanoseconds d) const;

    Context() = default;

private:
    friend class CancelRegistration;
    void remove(uint64_t id);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool cancelled_ = false;
    uint64_t nextId_ = 1;
    std::map<uint64_t, std::function<void()>> callbacks_;
    CancelRegistration parentReg_;
};

// Counts running tasks; wait() returns once the count is back at zero.
class WaitGroup {
public:
    void add(int n = 1);
    void done();
    void wait() const;
    bool waitFor(std::chrono::nanoseconds d) const;
    int count() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace lumitrove
