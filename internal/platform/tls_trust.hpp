#pragma once
// Which certificate authorities a TLS client trusts: the system's, plus the file named by
// SSL_CERT_FILE (OpenSSL's own variable), so tests can add a CA of their own.
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace lumitrove::platform {

// Loads the host's trusted roots into ctx's verification store: OpenSSL's default paths on POSIX
// hosts, the system "ROOT" certificate store on Windows; SSL_CERT_FILE, when set, on both. On
// Windows a chain OpenSSL refuses is also put to Windows' own chain engine, whose acceptance wins.
boost::system::error_code useSystemTrust(boost::asio::ssl::context& ctx);

}  // namespace lumitrove::platform
