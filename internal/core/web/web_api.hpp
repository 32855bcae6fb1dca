#pragma once
// The configuration API and page: routing, the safety checks and every handler, as functions from
// a parsed request to a response, so they are tested without sockets.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/platform_type.hpp"
#include "internal/core/runtime/settings.hpp"
#include "internal/core/web/status.hpp"
#include "internal/platform/net_interfaces.hpp"

namespace lumitrove::web {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Request bodies larger than this are refused before they are read whole.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

struct Peer;

// Everything the web server reads or changes outside itself.
struct WebDeps {
    Settings* settings = nullptr;  // required
    Logger log;
    // The plain logger ("date time message"); unset: discarded.
    std::function<void(std::string_view)> plain;
    PlatformType platform = PlatformType::FPP;
    StatusSources status;
    std::filesystem::path logDir;                       // <ProgramData>/Lumitrove/LOR/logs
    std::optional<std::filesystem::path> localAppData;  // LOCALAPPDATA
    std::string supportUrl;                             // support upload endpoint
    std::chrono::nanoseconds supportTimeout = std::chrono::seconds(60);
    // The interface list; unset: the platform's.
    std::function<Result<std::vector<platform::NetworkInterface>>()> listInterfaces;
    // The show's health as JSON text, for "/api/health" and the support bundle; unset: none.
    std::function<std::string()> health;
    // The session of a local caller where the host can tell (unset: never told), and ours: the token
    // is shown only to callers in our session.
    std::function<std::optional<uint32_t>(const Peer&)> callerSession;
    uint32_t session = 0;
};

// Fills the paths and endpoints from the environment and the platform layer.
WebDeps defaultWebDeps(Settings& settings, Logger log, PlatformType platform);

// Where the request came from and where it arrived.
struct Peer {
    boost::asio::ip::address remote = boost::asio::ip::make_address("127.0.0.1");
    unsigned short remotePort = 0;
    boost::asio::ip::address local = boost::asio::ip::make_address("127.0.0.1");
    unsigned short localPort = 0;
};

// "127.0.0.1:5000" or "[::1]:5000".
std::string formatRemoteAddress(const Peer& peer);

// The log file the page shows, by platform.
std::filesystem::path logFileForPlatform(const WebDeps& deps);
// The files the support bundle collects, by platform, in order.
std::vector<std::filesystem::path> supportFilesForPlatform(const WebDeps& deps);

// {"name", "ip"} of each up, non-loopback interface with an IPv4 address; null when none.
std::string networksJson(const std::vector<platform::NetworkInterface>& interfaces);

class WebApi {
public:
    explicit WebApi(WebDeps deps);

    // Logs the request, applies the safety checks and dispatches to the route.
    Response handle(const Request& req, const Peer& peer) const;

    StatusData getStatusData() const;

    Response saveTokenHandler(const Request& req) const;
    Response saveNetworkHandler(const Request& req) const;
    Response logLevelHandler(const Request& req) const;
    Response getLogsHandler(const Request& req) const;
    Response statusHandler(const Request& req, const Peer& peer) const;
    Response getNetworksHandler(const Request& req) const;
    Response uploadSupportHandler(const Request& req) const;
    Response healthHandler(const Request& req) const;

    const WebDeps& deps() const { return deps_; }

private:
    Response staticFile(const Request& req, std::string_view path) const;
    void plain(std::string_view line) const;

    WebDeps deps_;
};

// A plain-text refusal: the message and a newline.
Response textReply(const Request& req, http::status status, std::string_view message);
// A JSON reply: the body and a newline.
Response jsonReply(const Request& req, std::string body);
Response successReply(const Request& req);

}  // namespace lumitrove::web
