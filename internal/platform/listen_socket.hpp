#pragma once
// Sockets that keep their port to themselves: where the host would let a second program bind the
// same address and port beside ours (sharing or taking what arrives), ask it not to.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

namespace lumitrove::platform {

// Call on an open socket before bind.
boost::system::error_code reserveExclusiveAddress(boost::asio::ip::tcp::acceptor& acceptor);
boost::system::error_code reserveExclusiveAddress(boost::asio::ip::udp::socket& socket);

// The socket option the two calls above set, as (level, name, value); none where the host needs
// no option for it.
struct SocketOption {
    int level;
    int name;
    int value;
};
std::optional<SocketOption> exclusiveAddressOption();

}  // namespace lumitrove::platform
