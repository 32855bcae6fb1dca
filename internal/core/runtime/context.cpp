#include "internal/core/runtime/context.hpp"

#include <stdexcept>
#include <vector>

namespace lumitrove {

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
    if (this != &o) {
        reset();
        ctx_ = std::move(o.ctx_);
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

void CancelRegistration::reset() {
    if (id_ != 0) {
        if (auto c = ctx_.lock()) c->remove(id_);
        id_ = 0;
    }
    ctx_.reset();
}

ContextPtr Context::background() { return std::make_shared<Context>(); }

ContextPtr Context::withParent(const ContextPtr& parent) {
    auto ctx = std::make_shared<Context>();
    std::weak_ptr<Context> weak = ctx;
    ctx->parentReg_ = parent->onCancel([weak] {
        if (auto c = weak.lock()) c->cancel();
    });
    return ctx;
}

void Context::cancel() {
    std::map<uint64_t, std::function<void()>> cbs;
    {
        std::lock_guard lock(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        cbs.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& [id, cb] : cbs) cb();
}

bool Context::cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
}

CancelRegistration Context::onCancel(std::function<void()> cb) {
    {
        std::lock_guard lock(mu_);
        if (!cancelled_) {
            uint64_t id = nextId_++;
            callbacks_.emplace(id, std::move(cb));
            return CancelRegistration(weak_from_this(), id);
        }
    }
    cb();
    return {};
}

void Context::remove(uint64_t id) {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
}

void Context::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_; });
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return cancelled_; });
}

void WaitGroup::add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ < 0) throw std::logic_error("negative WaitGroup counter");
    if (count_ == 0) cv_.notify_all();
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::waitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ == 0; });
}

int WaitGroup::count() const {
    std::lock_guard lock(mu_);
    return count_;
}

}  // namespace lumitrove
