// OpenSSL's headers first: wincrypt.h defines names (X509_NAME, ...) that they declare.
#include <openssl/x509_vfy.h>
#include "internal/platform/tls_verify_win.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <vector>

#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace {

// These deleters tie Windows handles to unique_ptr, so each early return in windowsChainError
// releases what it holds. Locals go in reverse order: the chain, the leaf's context, then the
// store.
struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
struct CertFree {
    void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

// Copies an OpenSSL certificate into a Windows store by way of its DER encoding. When added is not
// null it receives a context the caller must free.
bool addTo(HCERTSTORE store, X509* cert, PCCERT_CONTEXT* added) {
    const int n = i2d_X509(cert, nullptr);
    if (n <= 0) return false;
    std::vector<unsigned char> der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    // The first call only measured the encoding; this one writes it and moves p past the end, so
    // the data is read from der afterwards.
    i2d_X509(cert, &p);
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(n),
                                            CERT_STORE_ADD_ALWAYS, added) != FALSE;
}

}  // namespace

DWORD windowsChainError(X509* leaf, STACK_OF(X509)* sent, const std::string& host, HCERTCHAINENGINE engine) {
    std::unique_ptr<void, StoreCloser> extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!extra) return GetLastError();
    PCCERT_CONTEXT leafContext = nullptr;
    if (!addTo(extra.get(), leaf, &leafContext)) return GetLastError();
    std::unique_ptr<const CERT_CONTEXT, CertFree> leafHeld(leafContext);
    for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
        X509* c = sk_X509_value(sent, i);
        // The leaf is already in the store, and the sent list may contain it again. An
        // intermediate that cannot be added is passed over, leaving the engine to build the chain
        // without it.
        if (X509_cmp(c, leaf) != 0) (void)addTo(extra.get(), c, nullptr);
    }

    LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    // With a single usage listed, the chain must be valid for server authentication.
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
    PCCERT_CHAIN_CONTEXT chainContext = nullptr;
    // No revocation check: the other hosts make none either, and an unreachable list must not cut
    // a show off.
    if (!CertGetCertificateChain(engine, leafContext, nullptr, extra.get(), &chainPara, 0, nullptr, &chainContext)) {
        return GetLastError();
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(chainContext);
    // The engine's own findings first: Wine's SSL policy passes a chain that ends short of any
    // root, which Windows' refuses.
    const DWORD found = chainContext->TrustStatus.dwErrorStatus;
    // Several bits can be set at once and the first test that matches names the error: a chain
    // that is both expired and under an untrusted root returns CERT_E_UNTRUSTEDROOT. Any bit not
    // named here ends as TRUST_E_FAIL.
    if (found & CERT_TRUST_IS_PARTIAL_CHAIN) return static_cast<DWORD>(CERT_E_CHAINING);
    if (found & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    if (found & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
    if (found != CERT_TRUST_NO_ERROR) return static_cast<DWORD>(TRUST_E_FAIL);

    std::wstring name = win::widen(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The return value only tells whether the check could run; the verdict, including a host name
    // mismatch, is in status.dwError, where 0 means accepted.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chainContext, &policy, &status)) return GetLastError();
    return status.dwError;
}

int verifyChainWithWindows(X509_STORE_CTX* ctx, const char* host, HCERTCHAINENGINE engine) {
    // Windows is consulted only after this fails, so a chain OpenSSL accepts never reaches the
    // engine.
    if (X509_verify_cert(ctx) == 1) return 1;
    // The leaf and the untrusted list are borrowed from ctx and must not be freed here.
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (!host || !*host || !leaf) return 0;
    if (windowsChainError(leaf, X509_STORE_CTX_get0_untrusted(ctx), host, engine) != 0) return 0;
    // The failed check left its error in ctx, and OpenSSL copies that into the connection's verify
    // result. Without the reset, an accepted chain would still read as refused.
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
}

}  // namespace lumitrove::platform
