#include "internal/platform/tls_verify.hpp"

namespace lumitrove::platform {

// Windows' own engine (windowsChainError) is not consulted yet: under Wine, handshakes refused
// through a callback of our own that went on past OpenSSL's first error, or that set the error
// itself, were followed by a corrupted heap; OpenSSL's own check with the name check is used on
// every host until that is understood.
PeerVerification peerVerification(const std::string& host) { return boost::asio::ssl::host_name_verification(host); }

}  // namespace lumitrove::platform
