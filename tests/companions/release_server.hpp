#pragma once
// A loopback HTTP(S) server for tests: fixed answers per path, a self-signed CA made at start.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumitrove::testutil {

class ReleaseServer {
public:
    struct Answer {
        Answer(int s = 200, std::string b = {}, std::string loc = {}) : status(s), body(std::move(b)), location(std::move(loc)) {}
        static Answer stalled() {
            Answer a;
            a.stall = true;
            return a;
        }
        int status;
        std::string body;
        std::string location;  // sent as Location when set
        bool stall = false;    // read the request, then never answer
    };

    // tls: HTTPS with a certificate for 127.0.0.1 and localhost, signed by a fresh CA whose PEM
    // file lies in caDir. Port 0 takes any free port.
    ReleaseServer(bool tls, const std::filesystem::path& caDir, const std::string& bindAddress = "127.0.0.1",
                  int port = 0);
    ~ReleaseServer();

    void set(const std::string& path, Answer a);
    std::string baseUrl() const;  // "https://<bind address>:<port>"
    int port() const;
    const std::filesystem::path& caFile() const { return caFile_; }
    std::vector<std::string> requests() const;  // request targets, in order

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::filesystem::path caFile_;
};

}  // namespace lumitrove::testutil
