/*
 * Builds the callback OpenSSL runs for each certificate of a chain: a refusal stands, issuers need
 * only OpenSSL's approval, and the certificate at depth 0 must also match the host.
 */
#include "internal/platform/tls_verify.hpp"

namespace lumitrove::platform {

PeerVerification peerVerification(const std::string& host) {
    return [byName = boost::asio::ssl::host_name_verification(host)](bool preverified,
                                                                     boost::asio::ssl::verify_context& vc) mutable {
        if (!preverified) return false;
        // Only the server's own certificate carries its name.
        if (X509_STORE_CTX_get_error_depth(vc.native_handle()) > 0) return true;
        return nameMatches(byName, vc);
    };
}

}  // namespace lumitrove::platform
