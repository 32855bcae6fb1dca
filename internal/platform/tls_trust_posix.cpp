#include "internal/platform/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace lumitrove::platform {

namespace {

const char* envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

boost::system::error_code useSystemTrust(boost::asio::ssl::context& ctx) {
    // The hashed certificate folder is read one certificate at a time, when a chain needs it; the
    // bundle file would be parsed whole into every TLS context and kept for its life (some 140
    // certificates, most of a megabyte). The bundle is read only when SSL_CERT_FILE names it, as
    // tests do, or when the host has no hashed folder.
    boost::system::error_code ec;
    const std::string dir = envOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    std::error_code fsEc;
    const bool haveDir = std::filesystem::is_directory(dir, fsEc);
    if (haveDir) {
        ctx.add_verify_path(dir, ec);
        if (ec) return ec;
    }
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if ((file && *file) || !haveDir) {
        // A missing or empty file leaves the store as it is, as OpenSSL's default paths do.
        boost::system::error_code fileEc;
        ctx.load_verify_file(file && *file ? file : X509_get_default_cert_file(), fileEc);
        if (fileEc) ERR_clear_error();
    }
    return ec;
}

}  // namespace lumitrove::platform
