#pragma once
// One TLS WebSocket connection to the cloud: the dial (proxy, local binding, verification, the
// "Auth" header, the handshake time-out), the connection's writer, and the helpers around it.
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/cloud/send_queue.hpp"
#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/scheduler.hpp"
#include "internal/platform/net_interfaces.hpp"

namespace lumitrove::cloud {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;

using X509Ptr = std::shared_ptr<X509>;

struct ConnectionInfo {
    std::vector<X509Ptr> Certificates;  // leaf first
    SteadyTime ConnectedAt{};
};

struct WsUrl {
    bool secure = true;
    std::string host;
    std::string port;
    std::string target;  // path and query, "/" at least
};
Result<WsUrl> parseWsUrl(std::string_view url);

struct ProxyAddress {
    std::string host;
    std::string port;
    std::string authorization;  // "Basic ..." when the proxy URL carries user:password
};
using EnvLookup = std::function<std::string(const char* name)>;
// The proxy for a wss connection to host: HTTPS_PROXY (or https_proxy) unless NO_PROXY (or
// no_proxy) names the host, one of its parent domains, or "*".
std::optional<ProxyAddress> proxyFor(const std::string& host, const std::string& port, const EnvLookup& env);
std::string processEnv(const char* name);

// The first IPv4 address (plain or IPv4-mapped) of the named interface, in the system's order.
Result<std::string> firstIPv4Address(const std::vector<platform::NetworkInterface>& interfaces,
                                     const std::string& name);
Result<std::string> getIPv4Address(const std::string& name);

// The Base64 text of the first certificate's public key (DER SubjectPublicKeyInfo).
Result<std::string> getKeyFromCerts(const std::vector<X509Ptr>& certificates);
// Drops lines holding "PUBLIC KEY" and empty lines, and joins the rest.
std::string removePEMHeaders(std::string_view pem);

// A TLS client context that verifies peers against the system's store (SSL_CERT_FILE works).
std::shared_ptr<ssl::context> makeClientTlsContext();

class WsConnection final : public MessageWriter, public std::enable_shared_from_this<WsConnection> {
public:
    using Stream = beast::websocket::stream<ssl::stream<beast::tcp_stream>>;

    WsConnection(asio::any_io_executor strand, std::shared_ptr<ssl::context> tls, const Clock& clock);

    asio::any_io_executor executor() override { return strand_; }
    asio::awaitable<Status> write(ByteView message) override;
    asio::awaitable<Status> writePart(ByteView part, bool fin) override;

    // Runs on executor(). Reads one message into buffer.
    Stream& stream() { return ws_; }

    // Closes the network connection at once (from any thread); pending operations fail.
    void closeNetwork();
    // A ping with an empty payload; an error once deadline passes without it being written (the
    // connection stays as it is).
    asio::awaitable<Status> ping(Duration deadline);
    // A close frame with code 1000, bounded by deadline, then the network connection is closed.
    struct CloseOutcome {
        Status frame;    // sending the close frame
        Status network;  // closing the network connection
    };
    asio::awaitable<CloseOutcome> closeGracefully(Duration deadline);

    // When anything (data, pong, ping, close) last arrived.
    SteadyTime lastReceived() const { return SteadyTime(SteadyTime::duration(lastReceived_.load())); }
    void touch() { lastReceived_.store(clock_.now().time_since_epoch().count()); }

private:
    asio::any_io_executor strand_;
    std::shared_ptr<ssl::context> tls_;
    const Clock& clock_;
    Stream ws_;
    std::atomic<SteadyTime::duration::rep> lastReceived_{0};
};

struct DialOptions {
    std::string url;
    std::string token;
    std::optional<asio::ip::address> localAddress;
    Duration handshakeTimeout = std::chrono::seconds(15);
    size_t readLimit = 1 << 20;
    EnvLookup env = processEnv;
    // Times the handshake deadline; empty: a real timer.
    Scheduler* deadlines = nullptr;
};

struct DialOutcome {
    std::shared_ptr<WsConnection> conn;  // set on success
    ConnectionInfo info;
    int httpStatus = 0;  // the status of a refused handshake
    std::string body;    // and its body
    Status error;
};

asio::awaitable<DialOutcome> dialWs(asio::any_io_executor ex, std::shared_ptr<ssl::context> tls, DialOptions opts,
                                    const Clock& clock);

}  // namespace lumitrove::cloud
