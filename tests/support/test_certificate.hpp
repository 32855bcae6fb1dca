#pragma once
// Test certificates made in-process (P-256 keys, SHA-256 signatures), the same way on every host.
#include <string>

namespace lumitrove::testing {

struct KeyAndCertificate {
    std::string keyPem;
    std::string certPem;
};

struct CertificateRequest {
    std::string commonName;
    std::string subjectAltName;  // OpenSSL's form ("IP:127.0.0.1,DNS:localhost"); empty for none
    bool ca = false;             // may sign others (and, self-signed, be its own trust anchor)
    long serial = 1;
    bool expired = false;  // valid for an hour that ended a minute ago
    // An RSA key instead of P-256. Wine's chain engine now and then finds a valid ECDSA signature
    // invalid (about one chain in twenty), so certificates Windows' engine judges under Wine are RSA.
    bool rsa = false;
};

// A fresh key and its certificate, valid from an hour ago for a week (unless expired); signed by issuer, or by
// itself when issuer is null. Throws when OpenSSL refuses.
KeyAndCertificate makeCertificate(const CertificateRequest& request, const KeyAndCertificate* issuer = nullptr);

// The subject-name hash of a PEM certificate as eight hex digits: its file name stem in a hashed
// certificate folder.
std::string subjectHash(const std::string& certPem);

}  // namespace lumitrove::testing
