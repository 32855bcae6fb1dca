#pragma once
// Listening sockets that keep their port to themselves: where the host would let a second program
// bind the same address and port beside a listener, ask it not to.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace lumitrove::platform {

// Call on an open acceptor before bind.
boost::system::error_code reserveExclusiveAddress(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace lumitrove::platform
