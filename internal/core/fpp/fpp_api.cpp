#include "internal/core/fpp/fpp_api.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/system.hpp"

namespace lumitrove::fpp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string escapePathSegment(std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string FppApiClient::defaultBaseUrl() {
    auto v = platform::getEnv("LUMITROVE_FPP_API");
    return v && !v->empty() ? *v : std::string("http://127.0.0.1");
}

FppApiClient::FppApiClient(std::string baseUrl, std::chrono::milliseconds timeout)
    : baseUrl_(std::move(baseUrl)), timeout_(timeout) {
    while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

namespace {

struct Target {
    std::string host, port, prefix;
};

Result<Target> splitUrl(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return Error("unsupported URL \"" + std::string(url) + "\"");
    url.remove_prefix(scheme.size());
    auto slash = url.find('/');
    std::string_view hostPort = url.substr(0, slash);
    Target t;
    t.prefix = slash == std::string_view::npos ? "" : std::string(url.substr(slash));
    if (!hostPort.empty() && hostPort.front() == '[') {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos) return Error("bad host in URL");
        t.host = std::string(hostPort.substr(1, close - 1));
        auto rest = hostPort.substr(close + 1);
        t.port = rest.size() > 1 && rest.front() == ':' ? std::string(rest.substr(1)) : "80";
    } else {
        auto colon = hostPort.rfind(':');
        t.host = std::string(hostPort.substr(0, colon));
        t.port = colon == std::string_view::npos ? "80" : std::string(hostPort.substr(colon + 1));
    }
    if (t.host.empty()) return Error("missing host in URL");
    return t;
}

}  // namespace

Result<HttpResponse> FppApiClient::get(const std::string& pathAndQuery) const {
    auto target = splitUrl(baseUrl_);
    if (!target) return target.error();

    // A private io_context lets the blocking caller use Beast's per-operation deadlines.
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::empty_body> req{http::verb::get, target->prefix + pathAndQuery, 11};
    req.set(http::field::host, target->host);
    req.set(http::field::user_agent, "lumitrove-connector");
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    boost::system::error_code result;
    bool done = false;
    auto finish = [&](boost::system::error_code ec) {
        result = ec;
        done = true;
    };

    stream.expires_after(timeout_);
    resolver.async_resolve(target->host, target->port, [&](auto ec, auto endpoints) {
        if (ec) return finish(ec);
        stream.async_connect(endpoints, [&](auto ec2, auto) {
            if (ec2) return finish(ec2);
            http::async_write(stream, req, [&](auto ec3, auto) {
                if (ec3) return finish(ec3);
                http::async_read(stream, buffer, parser, [&](auto ec4, auto) { finish(ec4); });
            });
        });
    });
    // The resolver has no deadline of its own; bound the whole exchange.
    io.run_for(timeout_ + std::chrono::milliseconds(500));
    if (!done) return Error("request timed out");
    if (result) {
        if (result == beast::error::timeout) return Error("request timed out");
        return Error(result.message());
    }
    HttpResponse out;
    out.status = static_cast<int>(parser.get().result_int());
    out.body = std::move(parser.get().body());
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    return out;
}

}  // namespace lumitrove::fpp
