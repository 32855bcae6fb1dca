#include "internal/platform/listen_socket.hpp"

#include <winsock2.h>

namespace lumitrove::platform {

// Windows lets a second socket bind a port that is already listening unless the first one claims
// it exclusively; without this a second connector would share port 8089 silently.
boost::system::error_code reserveExclusiveAddress(boost::asio::ip::tcp::acceptor& acceptor) {
    BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0)
        return {::WSAGetLastError(), boost::system::system_category()};
    return {};
}

}  // namespace lumitrove::platform
