#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>

#include "internal/platform/net_interfaces.hpp"

namespace lumitrove::platform {

namespace {

int prefixOf(const sockaddr* mask) {
    if (!mask) return 0;
    int bits = 0;
    if (mask->sa_family == AF_INET) {
        bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    } else if (mask->sa_family == AF_INET6) {
        for (auto b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
    }
    return bits;
}

}  // namespace

Result<std::vector<NetworkInterface>> listInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return errnoError(errno, "getifaddrs");
    std::vector<NetworkInterface> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        NetworkInterface* itf = nullptr;
        for (auto& i : out)
            if (i.name == a->ifa_name) itf = &i;
        if (!itf) {
            out.push_back(NetworkInterface{a->ifa_name, static_cast<int>(::if_nametoindex(a->ifa_name)),
                                           (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
            itf = &out.back();
        }
        if (!a->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
            itf->addresses.push_back({buf, prefixOf(a->ifa_netmask), true});
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
            itf->addresses.push_back({buf, prefixOf(a->ifa_netmask), false});
        }
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace lumitrove::platform
