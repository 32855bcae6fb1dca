#pragma once
// The player-status API on 127.0.0.1: one coroutine accepts, one per connection answers.
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "internal/core/runtime/error.hpp"
#include "tools/lumitrove-lor-sim/player_status.hpp"

namespace lumitrove::lorsim {

class StatusServer {
public:
    // `state` is read on the io_context's thread whenever a request arrives; it must outlive the server.
    StatusServer(boost::asio::io_context& io, const PlayerState& state);
    ~StatusServer();

    // Binds 127.0.0.1:port (0: a free port) and starts accepting.
    Status start(std::uint16_t port);
    std::uint16_t port() const;
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace lumitrove::lorsim
