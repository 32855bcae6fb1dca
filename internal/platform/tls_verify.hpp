#pragma once
// The check of a TLS server's certificate by our clients (cloud link, time server, release
// service, support upload).
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <functional>
#include <string>

namespace lumitrove::platform {

using PeerVerification = std::function<bool(bool preverified, boost::asio::ssl::verify_context& ctx)>;

// The verification callback of one connection to `host`: the chain must lead to a trusted root
// (useSystemTrust) and the certificate must name the host.
PeerVerification peerVerification(const std::string& host);

}  // namespace lumitrove::platform
