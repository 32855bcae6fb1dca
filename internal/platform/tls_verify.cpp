#include "internal/platform/tls_verify.hpp"

namespace lumitrove::platform {

// The same on every host: OpenSSL's verdict on each certificate and the name check on the
// server's own. On Windows the whole chain's check around it also asks Windows' engine (see
// useSystemTrust).
PeerVerification peerVerification(const std::string& host) { return boost::asio::ssl::host_name_verification(host); }

}  // namespace lumitrove::platform
