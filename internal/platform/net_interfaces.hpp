#pragma once
// Network interface enumeration with addresses.
#include <string>
#include <vector>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::platform {

struct InterfaceAddress {
    std::string address;  // textual IP, e.g. "192.168.1.5" or "fe80::1"
    int prefixLength = 0;
    bool isIPv4 = false;
};

struct NetworkInterface {
    std::string name;
    int index = 0;
    bool up = false;
    bool loopback = false;
    std::vector<InterfaceAddress> addresses;
};

// Every interface with its addresses, in the system's order.
Result<std::vector<NetworkInterface>> listInterfaces();

}  // namespace lumitrove::platform
