#include "internal/core/web/request_guard.hpp"
#include "internal/core/runtime/ip_address.hpp"

#include <algorithm>
#include <cctype>

namespace lumitrove::web {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string hostWithoutPort(std::string_view host) {
    host = trim(host);
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return {};
        auto rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
        return lower(host.substr(1, close - 1));
    }
    auto colon = host.find(':');
    if (colon != std::string_view::npos) host = host.substr(0, colon);
    return lower(host);
}

bool hostAllowed(std::string_view hostHeader, const boost::asio::ip::address& localAddress) {
    auto host = hostWithoutPort(hostHeader);
    if (host.empty()) return false;
    if (host == "localhost" || host == "localhost.") return true;
    auto parsed = parseIPAddress(host);
    if (!parsed) return false;  // any other name could be rebound to this machine by a foreign DNS
    const auto& addr = *parsed;
    if (addr.is_loopback()) return true;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped() &&
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback())
        return true;
    auto local = localAddress;
    if (local.is_v6() && local.to_v6().is_v4_mapped())
        local = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, local.to_v6());
    return addr == local;
}

bool isJsonContentType(std::string_view contentType) {
    auto semi = contentType.find(';');
    return lower(trim(contentType.substr(0, semi))) == "application/json";
}

std::optional<std::string> crossSiteReason(std::string_view host, std::optional<std::string_view> origin,
                                           std::optional<std::string_view> secFetchSite) {
    if (secFetchSite && lower(trim(*secFetchSite)) == "cross-site") return "cross-site request";
    if (origin) {
        if (lower(trim(*origin)) != "http://" + lower(trim(host))) return "origin does not match host";
    }
    return std::nullopt;
}

}  // namespace lumitrove::web
