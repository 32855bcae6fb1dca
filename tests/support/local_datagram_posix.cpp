#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/local_datagram.hpp"

namespace lumitrove::testing {

bool hostHasLocalDatagrams() { return true; }

std::string sendLocalDatagram(const std::filesystem::path& path, const std::string& data) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    auto n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(data.size())) return n < 0 ? std::strerror(err) : "short send";
    return {};
}

}  // namespace lumitrove::testing
