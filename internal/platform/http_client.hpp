#pragma once
// A small HTTP/HTTPS GET client: one exchange under an overall time limit, the body either
// collected or streamed to the caller, TLS with the platform's certificate verification
// (the system's roots, and SSL_CERT_FILE adds trust), host-name checks and SNI.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/error.hpp"

namespace lumitrove::http {

struct Url {
    std::string scheme;  // "http" or "https"
    std::string host;    // without brackets for IPv6
    std::string port;    // "80"/"443" when absent
    std::string target;  // path and query, at least "/"
};
Result<Url> parseUrl(std::string_view url);

struct Response {
    int status = 0;
    std::string reason;
    std::string location;  // the Location header, when present
    std::string body;      // filled only when no sink is given
};

struct GetOptions {
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // whole exchange, body included
    std::optional<uint64_t> maxBodyBytes;                          // none: no limit
    std::vector<std::pair<std::string, std::string>> headers;      // extra request headers
    int maxRedirects = 10;                                         // 0: redirects are returned
    ContextPtr cancel;  // when set, its end ends the exchange at once ("context canceled")
    bool httpsRedirectsOnly = false;                               // a redirect away from HTTPS is an error
};

// Streams the body: onHead sees the final response's status line first; an error from either
// callback ends the exchange and is returned unchanged.
struct BodySink {
    std::function<Status(const Response& head)> onHead;
    std::function<Status(std::string_view chunk)> onData;
};

// Runs the exchange on the calling thread.
Result<Response> get(const std::string& url, const GetOptions& options = {}, const BodySink* sink = nullptr);
// The same on the caller's executor.
boost::asio::awaitable<Result<Response>> asyncGet(std::string url, GetOptions options, const BodySink* sink = nullptr);

}  // namespace lumitrove::http
