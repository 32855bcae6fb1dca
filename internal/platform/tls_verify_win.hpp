#pragma once
// Windows' own verdict on a server's certificate chain, as a browser would reach it. Included after
// OpenSSL's headers: wincrypt.h defines names they declare.
#include <openssl/x509.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace lumitrove::platform {

// Builds the chain of `leaf` with Windows' chain engine (the certificates the server sent as
// extra material; the engine may fetch more) for server authentication, then checks it with the
// SSL policy and `host`. 0 when Windows accepts it, else its error (CERT_E_CHAINING,
// CERT_E_UNTRUSTEDROOT, CERT_E_EXPIRED, CERT_E_CN_NO_MATCH, ... or a failed call's own error).
// `engine` is Windows' default one (which follows the system's stores) unless a test names another.
DWORD windowsChainError(X509* leaf, STACK_OF(X509)* sent, const std::string& host, HCERTCHAINENGINE engine = nullptr);

// A whole chain's check for OpenSSL (SSL_CTX_set_cert_verify_callback): OpenSSL's own first, with
// the connection's name check; where it refuses, Windows' engine may still accept the chain for
// `host`, as a browser on this PC would (roots Windows fetches on demand, intermediates the server
// left out). When both refuse, OpenSSL's error stands, so refusals read as on every other host.
// Without a host Windows is not asked.
int verifyChainWithWindows(X509_STORE_CTX* ctx, const char* host, HCERTCHAINENGINE engine = nullptr);

}  // namespace lumitrove::platform
