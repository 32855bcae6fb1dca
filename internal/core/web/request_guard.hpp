#pragma once
// Checks that keep other machines and foreign web pages away from the local configuration API:
// the Host must name this machine (against DNS rebinding), and API requests must come from the
// page itself (same origin, JSON bodies).
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace lumitrove::web {

// The host part of a Host header value ("localhost:8089" -> "localhost", "[::1]:80" -> "::1").
std::string hostWithoutPort(std::string_view hostHeader);

// True when the Host header names a loopback name or address, or the address the request came in on.
bool hostAllowed(std::string_view hostHeader, const boost::asio::ip::address& localAddress);

// True when the Content-Type is application/json (parameters such as charset allowed).
bool isJsonContentType(std::string_view contentType);

// The reason an API request looks cross-site, or nothing when it may proceed. An absent Origin is
// accepted (non-browser clients); a present one must be http://<Host>.
std::optional<std::string> crossSiteReason(std::string_view host, std::optional<std::string_view> origin,
                                           std::optional<std::string_view> secFetchSite);

}  // namespace lumitrove::web
