#include "tests/support/local_datagram.hpp"

namespace lumitrove::testing {

bool hostHasLocalDatagrams() { return false; }

std::string sendLocalDatagram(const std::filesystem::path&, const std::string&) {
    return "Unix datagram sockets are not available on Windows";
}

}  // namespace lumitrove::testing
