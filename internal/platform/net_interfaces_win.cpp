#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "internal/platform/net_interfaces.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

Result<std::vector<NetworkInterface>> listInterfaces() {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few tries cover that.
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                  &size);
    }
    if (rc == ERROR_NO_DATA) return std::vector<NetworkInterface>{};
    if (rc != NO_ERROR) return win::error(rc, "GetAdaptersAddresses");
    std::vector<NetworkInterface> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        NetworkInterface itf;
        // The friendly name is what users see ("Ethernet", "Wi-Fi") and what they choose by.
        itf.name = a->FriendlyName ? win::narrow(a->FriendlyName) : std::string(a->AdapterName);
        itf.index = static_cast<int>(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex);
        itf.up = a->OperStatus == IfOperStatusUp;
        itf.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = sa->sa_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
            if (!inet_ntop(sa->sa_family, raw, text, sizeof text)) continue;
            itf.addresses.push_back({text, static_cast<int>(u->OnLinkPrefixLength), sa->sa_family == AF_INET});
        }
        out.push_back(std::move(itf));
    }
    return out;
}

}  // namespace lumitrove::platform
