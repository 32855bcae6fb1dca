#include "internal/platform/listen_socket.hpp"

namespace lumitrove::platform {

// A POSIX host refuses a second bind of a listening address unless both sockets ask for address
// reuse, and our listeners never do; nothing more is needed here.
boost::system::error_code reserveExclusiveAddress(boost::asio::ip::tcp::acceptor&) { return {}; }

}  // namespace lumitrove::platform
