#pragma once
// Test support for runs of the real programs against the local stand-ins: free loopback ports,
// media hashes as the cloud names files, and an environment that keeps a connector inside a
// temporary tree and on loopback.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include "tests/support/process.hpp"

namespace lumitrove::testing {

// A port that was free on 127.0.0.1 a moment ago (SOCK_STREAM or SOCK_DGRAM).
inline int freePort(int type = SOCK_STREAM) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// The media hash of a file: the first 24 hex digits of its SHA-256.
inline std::string mediaHash(const std::filesystem::path& p) {
    std::string data = readFile(p);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < 12; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The connector's environment: its data folders under tmp, the sample LOR installation's registry
// at tmp/lor, the cloud and time server at the stand-in on cloudPort, the web page on webPort.
inline std::map<std::string, std::string> loopbackEnv(const TempDir& tmp, int cloudPort, int webPort) {
    std::filesystem::create_directories(tmp / "home");
    std::filesystem::create_directories(tmp / "la/lumitrove");
    return {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (tmp / "home").string()},
        {"ProgramData", (tmp / "pd").string()},
        {"LOCALAPPDATA", (tmp / "la").string()},
        {"LUMITROVE_REGISTRY", (tmp / "lor/registry.ini").string()},
        {"LUMITROVE_CLOUD_URL", "wss://127.0.0.1:" + std::to_string(cloudPort) + "/connector/"},
        {"LUMITROVE_TIME_SERVER", "127.0.0.1:" + std::to_string(cloudPort)},
        {"SSL_CERT_FILE", (tmp / "cloud/ca.pem").string()},
        {"PORT", std::to_string(webPort)},
    };
}

}  // namespace lumitrove::testing
