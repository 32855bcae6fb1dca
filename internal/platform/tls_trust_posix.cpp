#include "internal/platform/tls_trust.hpp"

namespace lumitrove::platform {

boost::system::error_code useSystemTrust(boost::asio::ssl::context& ctx) {
    // OpenSSL's default paths already read SSL_CERT_FILE and SSL_CERT_DIR.
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    return ec;
}

}  // namespace lumitrove::platform
