#pragma once
// IP address text read the same way on every host. Asio hands address text to the host's parser,
// and Windows' parser also takes the classic short forms ("127.1", "1.2.3", hex and octal parts)
// and a trailing port ("1.2.3.4:80"), so a setting accepted there would be refused on Linux.
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace lumitrove {

// Dotted-quad IPv4 (four decimal parts, no leading zeros) or IPv6 in its standard text forms,
// with an optional "%zone" on IPv6. Anything else, brackets and ports included, is nullopt.
std::optional<boost::asio::ip::address> parseIPAddress(std::string_view text);

}  // namespace lumitrove
