#include "internal/platform/tls_trust.hpp"

#include <openssl/x509.h>

#include <cstdlib>

#include <windows.h>
#include <wincrypt.h>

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
    boost::system::error_code ec;
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) ctx.load_verify_file(file, ec);
    return ec;
}

}  // namespace lumitrove::platform
