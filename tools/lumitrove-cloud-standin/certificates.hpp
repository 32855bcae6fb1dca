#pragma once
// The stand-in's own certificate authority and loopback server certificate, made on first run.
#include <filesystem>
#include <string>

namespace standin {

struct CertificateFiles {
    std::filesystem::path caCert;      // give this to the connector as SSL_CERT_FILE
    std::filesystem::path serverCert;  // server certificate (localhost, 127.0.0.1, ::1)
    std::filesystem::path serverKey;
};

// Creates the files in dir unless they are all there already; throws on failure.
CertificateFiles ensureCertificates(const std::filesystem::path& dir);

}  // namespace standin
