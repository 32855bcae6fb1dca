#include "internal/platform/tls_trust.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

#include <windows.h>
#include <wincrypt.h>

#include "internal/platform/tls_verify_win.hpp"

namespace lumitrove::platform {

boost::system::error_code useSystemTrust(boost::asio::ssl::context& ctx) {
    // OpenSSL knows nothing of the Windows certificate stores, so the roots are copied over one
    // by one; a certificate OpenSSL cannot parse is skipped.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    if (HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT")) {
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(sys, nullptr); c;
             c = CertEnumCertificatesInStore(sys, c)) {
            const unsigned char* der = c->pbCertEncoded;
            if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
                X509_STORE_add_cert(store, x);  // a duplicate fails harmlessly
                X509_free(x);
            }
        }
        CertCloseStore(sys, 0);
    }
    // Windows keeps only part of the roots it trusts on the PC and fetches the rest when a chain
    // needs them, so a chain OpenSSL cannot complete from the copy goes to Windows' own engine,
    // for the name the connection asked for.
    SSL_CTX_set_cert_verify_callback(
        ctx.native_handle(),
        [](X509_STORE_CTX* chain, void*) -> int {
            auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(chain, SSL_get_ex_data_X509_STORE_CTX_idx()));
            return verifyChainWithWindows(chain, ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr);
        },
        nullptr);
    boost::system::error_code ec;
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) ctx.load_verify_file(file, ec);
    return ec;
}

}  // namespace lumitrove::platform
