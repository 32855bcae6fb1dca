#include "tests/support/test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace lumitrove::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memory(const std::string& text = {}) {
    Bio b(text.empty() ? BIO_new(BIO_s_mem()) : BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!b) throw std::runtime_error("test certificate: no memory BIO");
    return b;
}

std::string drain(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
}

Cert readCert(const std::string& certPem) {
    Bio b = memory(certPem);
    Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), X509_free);
    if (!c) throw std::runtime_error("test certificate: unreadable certificate");
    return c;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("test certificate: bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

KeyAndCertificate makeCertificate(const CertificateRequest& request, const KeyAndCertificate* issuer) {
    Key key(request.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("test certificate: key generation failed");
    Key issuerKey(nullptr, EVP_PKEY_free);
    Cert issuerCert(nullptr, X509_free);
    if (issuer) {
        Bio b = memory(issuer->keyPem);
        issuerKey.reset(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
        issuerCert = readCert(issuer->certPem);
        if (!issuerKey) throw std::runtime_error("test certificate: unreadable issuer key");
    }

    Cert c(X509_new(), X509_free);
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), request.serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), request.expired ? -3660 : -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), request.expired ? -60 : 3600L * 24 * 7);
    X509_set_pubkey(c.get(), key.get());
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(c.get(), issuerCert ? X509_get_subject_name(issuerCert.get()) : name);
    X509* signer = issuerCert ? issuerCert.get() : c.get();
    if (request.ca) {
        addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        // digitalSignature too: a self-signed CA may also serve TLS itself.
        addExt(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
    } else {
        addExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    if (!request.subjectAltName.empty()) addExt(c.get(), signer, NID_subject_alt_name, request.subjectAltName);
    if (X509_sign(c.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("test certificate: signing failed");

    KeyAndCertificate out;
    Bio k = memory();
    PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.keyPem = drain(k.get());
    Bio p = memory();
    PEM_write_bio_X509(p.get(), c.get());
    out.certPem = drain(p.get());
    return out;
}

std::string subjectHash(const std::string& certPem) {
    Cert c = readCert(certPem);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", X509_subject_name_hash(c.get()));
    return buf;
}

}  // namespace lumitrove::testing
