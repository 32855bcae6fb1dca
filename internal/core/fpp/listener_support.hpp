#pragma once
// Small pieces the FPP and xSchedule listeners share: the receipt stamp of their reports and
// ending a pending socket read on cancellation.
#include <chrono>
#include <memory>

#include <boost/asio/post.hpp>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/context.hpp"

namespace lumitrove::fpp {

// Milliseconds from start to now, fraction kept: the receipt stamp of the bridges' reports.
inline double millisecondsSince(const Clock& clock, SteadyTime start) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start);
    return static_cast<double>(ns.count()) / 1e6;
}

// Cancels owner's socket (the member `socket`) on its own executor when ctx is cancelled, so a
// pending read ends; the owner is held only weakly.
template <class Owner, class Socket>
[[nodiscard]] CancelRegistration cancelSocketWith(const ContextPtr& ctx, const std::shared_ptr<Owner>& owner,
                                                  Socket Owner::*socket) {
    return ctx->onCancel([weak = std::weak_ptr<Owner>(owner), socket] {
        auto self = weak.lock();
        if (!self) return;
        boost::asio::post(((*self).*socket).get_executor(), [self, socket] {
            boost::system::error_code ignored;
            ((*self).*socket).cancel(ignored);
        });
    });
}

}  // namespace lumitrove::fpp
