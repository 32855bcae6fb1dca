#include "internal/platform/listen_socket.hpp"

namespace lumitrove::platform {

// A POSIX host refuses a second bind of a bound address unless both sockets ask for address
// reuse, and our sockets never do; nothing more is needed here.
std::optional<SocketOption> exclusiveAddressOption() { return std::nullopt; }

boost::system::error_code reserveExclusiveAddress(boost::asio::ip::tcp::acceptor&) { return {}; }
boost::system::error_code reserveExclusiveAddress(boost::asio::ip::udp::socket&) { return {}; }

}  // namespace lumitrove::platform
