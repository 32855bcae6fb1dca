#pragma once
// The check of a TLS server's certificate by our clients (cloud link, time server, release
// service, support upload).
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <openssl/x509_vfy.h>

#include <functional>
#include <string>

namespace lumitrove::platform {

using PeerVerification = std::function<bool(bool preverified, boost::asio::ssl::verify_context& ctx)>;

// The verification callback of one connection to `host`: the chain must lead to a trusted root
// (useSystemTrust) and the certificate must name the host. On Windows a chain OpenSSL cannot
// complete from its copy of the roots is handed to Windows' own chain engine with the SSL policy
// and the host's name, which fetches missing roots and intermediates as a browser does; a chain
// both refuse fails with OpenSSL's error, as on other hosts.
PeerVerification peerVerification(const std::string& host);

// The name check of a chain already found good: a refusal says "hostname mismatch" rather than
// OpenSSL's "unspecified certificate verification error".
inline bool nameMatches(boost::asio::ssl::host_name_verification& byName, boost::asio::ssl::verify_context& vc) {
    if (byName(true, vc)) return true;
    if (X509_STORE_CTX_get_error(vc.native_handle()) == X509_V_OK)
        X509_STORE_CTX_set_error(vc.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
    return false;
}

}  // namespace lumitrove::platform
