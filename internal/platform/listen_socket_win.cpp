#include "internal/platform/listen_socket.hpp"

#include <winsock2.h>

namespace lumitrove::platform {

namespace {

boost::system::error_code setExclusive(SOCKET s) {
    const auto opt = *exclusiveAddressOption();
    BOOL on = opt.value;
    if (::setsockopt(s, opt.level, opt.name, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return {::WSAGetLastError(), boost::system::system_category()};
    return {};
}

}  // namespace

// Windows lets a second socket that asks for address reuse bind a port another socket holds,
// unless that one claimed it exclusively: without this a second connector would share port 8089,
// and another Art-Net program could take the timecode sent to 6454, without anyone noticing.
std::optional<SocketOption> exclusiveAddressOption() { return SocketOption{SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1}; }

boost::system::error_code reserveExclusiveAddress(boost::asio::ip::tcp::acceptor& acceptor) {
    return setExclusive(acceptor.native_handle());
}

boost::system::error_code reserveExclusiveAddress(boost::asio::ip::udp::socket& socket) {
    return setExclusive(socket.native_handle());
}

}  // namespace lumitrove::platform
