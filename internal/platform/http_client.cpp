#include "internal/platform/http_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <limits>
#include <memory>
#include <mutex>

#include "internal/core/runtime/version.hpp"
#include "internal/platform/tls_trust.hpp"
#include "internal/platform/tls_verify.hpp"
#include "internal/core/runtime/ip_address.hpp"

namespace lumitrove::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
}

Result<Url> parseUrl(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return Error("parse \"" + std::string(text) + "\": missing scheme");
    Url u;
    for (char c : text.substr(0, sep)) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (u.scheme != "http" && u.scheme != "https") {
        return Error("unsupported protocol scheme \"" + u.scheme + "\"");
    }
    auto rest = text.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    u.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
    if (authority.find('@') != std::string_view::npos) return Error("parse \"" + std::string(text) + "\": user information is not supported");
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("parse \"" + std::string(text) + "\": missing ']' in host");
        u.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return Error("parse \"" + std::string(text) + "\": invalid port");
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        u.host = std::string(authority.substr(0, colon));
        port = authority.substr(colon + 1);
    } else {
        u.host = std::string(authority);
    }
    if (u.host.empty()) return Error("parse \"" + std::string(text) + "\": missing host");
    if (port.empty()) {
        u.port = u.scheme == "https" ? "443" : "80";
    } else {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(port)) > 65535) {
            return Error("parse \"" + std::string(text) + "\": invalid port \":" + std::string(port) + "\"");
        }
        u.port = std::string(port);
    }
    return u;
}

namespace {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string resolveLocation(const Url& base, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    std::string hostPart = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
    std::string origin = base.scheme + "://" + hostPart + ":" + base.port;
    if (location.rfind("//", 0) == 0) return base.scheme + ":" + location;
    if (!location.empty() && location[0] == '/') return origin + location;
    auto path = base.target.substr(0, base.target.find('?'));
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Everything one exchange owns; the watchdog closes the socket when the time limit passes.
struct Exchange {
    explicit Exchange(asio::any_io_executor ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<ssl::context> tlsContext;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
    bool timedOut = false;
    bool cancelled = false;  // the caller's context ended

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
    void abort() {
        resolver.cancel();
        if (tls || plain) {
            beast::error_code ec;
            lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
            lowest().socket().close(ec);
        }
    }
};

template <class Stream>
asio::awaitable<Result<Response>> exchangeOn(Stream& stream, Exchange& x, const Url& u, const GetOptions& options,
                                             const BodySink* sink, bool mayRedirect, const std::string& url) {
    auto fail = [&](std::string_view op, const beast::error_code& ec) -> Error {
        if (x.cancelled) return Error("Get \"" + url + "\": context canceled");
        if (x.timedOut) return Error("Get \"" + url + "\": " + std::string(op) + ": timeout (Client.Timeout exceeded)");
        if (ec == bhttp::error::body_limit && options.maxBodyBytes) {
            return Error("Get \"" + url + "\": response body larger than " + std::to_string(*options.maxBodyBytes) + " bytes");
        }
        return Error("Get \"" + url + "\": " + std::string(op) + ": " + ec.message());
    };
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, u.target, 11};
    bool defaultPort = (u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80");
    std::string hostHeader = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    req.set(bhttp::field::host, defaultPort ? hostHeader : hostHeader + ":" + u.port);
    req.set(bhttp::field::user_agent, "lumitrove/" + std::string(kProductVersion));
    req.set(bhttp::field::connection, "close");
    for (const auto& [k, v] : options.headers) req.set(k, v);
    auto [wec, wn] = co_await bhttp::async_write(stream, req, kToken);
    (void)wn;
    if (wec) co_return fail("write", wec);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    if (options.maxBodyBytes) parser.body_limit(*options.maxBodyBytes);
    else parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, kToken);
    (void)hn;
    if (hec) co_return fail("read", hec);

    Response head;
    head.status = static_cast<int>(parser.get().result_int());
    head.reason = std::string(parser.get().reason());
    if (auto it = parser.get().find(bhttp::field::location); it != parser.get().end()) head.location = std::string(it->value());
    if (mayRedirect && isRedirect(head.status) && !head.location.empty()) co_return head;  // the caller follows it
    if (sink && sink->onHead) {
        if (auto err = sink->onHead(head)) co_return *err;
    }
    std::vector<char> chunk(64 * 1024);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kToken);
        (void)n;
        if (ec == bhttp::error::need_buffer) ec = {};
        size_t got = chunk.size() - parser.get().body().size;
        if (ec) co_return fail("read body", ec);
        if (got == 0) continue;
        std::string_view data(chunk.data(), got);
        if (sink && sink->onData) {
            if (auto err = sink->onData(data)) co_return *err;
        } else {
            head.body.append(data);
        }
    }
    co_return head;
}

asio::awaitable<Result<Response>> exchangeAll(std::shared_ptr<Exchange> x, std::string url, const GetOptions& options,
                                              const BodySink* sink) {
    auto ex = co_await asio::this_coro::executor;
    x->timer.expires_after(options.timeout);
    x->timer.async_wait([x](const beast::error_code& ec) {
        if (ec) return;
        x->timedOut = true;
        x->abort();
    });
    struct CancelTimer {
        Exchange& x;
        ~CancelTimer() { x.timer.cancel(); }
    } cancelTimer{*x};

    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        auto parsed = parseUrl(current);
        if (!parsed) co_return parsed.error().wrap("Get \"" + current + "\"");
        const Url& u = *parsed;
        auto [rec, endpoints] = co_await x->resolver.async_resolve(u.host, u.port, kToken);
        if (rec) {
            if (x->timedOut) co_return Error("Get \"" + current + "\": dial tcp: lookup " + u.host + ": timeout (Client.Timeout exceeded)");
            co_return Error("Get \"" + current + "\": dial tcp: lookup " + u.host + ": " + rec.message());
        }
        if (x->timedOut) co_return Error("Get \"" + current + "\": timeout (Client.Timeout exceeded)");
        if (x->cancelled) co_return Error("Get \"" + current + "\": context canceled");
        x->tls.reset();
        x->plain.reset();
        bool mayRedirect = redirects < options.maxRedirects;
        Result<Response> r = Error("unreachable");
        if (u.scheme == "https") {
            x->tlsContext = std::make_unique<ssl::context>(ssl::context::tls_client);
            (void)platform::useSystemTrust(*x->tlsContext);
            x->tlsContext->set_verify_mode(ssl::verify_peer);
            x->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, *x->tlsContext);
            x->tls->set_verify_callback(platform::peerVerification(u.host));
            if (!parseIPAddress(u.host)) SSL_set_tlsext_host_name(x->tls->native_handle(), u.host.c_str());  // SNI for names only
            auto [cec, ep] = co_await beast::get_lowest_layer(*x->tls).async_connect(endpoints, kToken);
            (void)ep;
            if (cec) co_return Error("Get \"" + current + "\": dial tcp " + u.host + ":" + u.port + ": " +
                                     (x->timedOut ? "timeout (Client.Timeout exceeded)" : cec.message()));
            auto [tec] = co_await x->tls->async_handshake(ssl::stream_base::client, kToken);
            if (tec) co_return Error("Get \"" + current + "\": tls: " +
                                     (x->timedOut ? "timeout (Client.Timeout exceeded)" : tec.message()));
            r = co_await exchangeOn(*x->tls, *x, u, options, sink, mayRedirect, current);
        } else {
            x->plain = std::make_unique<beast::tcp_stream>(ex);
            auto [cec, ep] = co_await x->plain->async_connect(endpoints, kToken);
            (void)ep;
            if (cec) co_return Error("Get \"" + current + "\": dial tcp " + u.host + ":" + u.port + ": " +
                                     (x->timedOut ? "timeout (Client.Timeout exceeded)" : cec.message()));
            r = co_await exchangeOn(*x->plain, *x, u, options, sink, mayRedirect, current);
        }
        {
            beast::error_code ec;
            x->lowest().socket().close(ec);
        }
        if (!r || !mayRedirect || !isRedirect(r->status) || r->location.empty()) co_return r;
        std::string next = resolveLocation(u, r->location);
        if (auto nu = parseUrl(next); options.httpsRedirectsOnly && (!nu || nu->scheme != "https"))
            co_return Error("Get \"" + current + "\": redirect to \"" + next + "\" refused: not HTTPS");
        current = std::move(next);
    }
}

// Optional only because co_spawn needs a result it can default-construct.
asio::awaitable<std::optional<Result<Response>>> getOnStrand(std::string url, GetOptions options, const BodySink* sink) {
    auto ex = co_await asio::this_coro::executor;
    auto x = std::make_shared<Exchange>(ex);
    if (options.cancel && options.cancel->cancelled()) co_return Error("Get \"" + url + "\": context canceled");
    // The context may end on any thread; the abort runs on the exchange's own executor, and only
    // while the exchange is still running.
    struct Bridge {
        std::mutex mu;
        std::function<void()> abort;
    };
    auto bridge = std::make_shared<Bridge>();
    bridge->abort = [x, ex] {
        asio::post(ex, [x] {
            x->cancelled = true;
            x->abort();
        });
    };
    CancelRegistration reg;
    if (options.cancel)
        reg = options.cancel->onCancel([bridge] {
            std::lock_guard g(bridge->mu);
            if (bridge->abort) bridge->abort();
        });
    auto r = co_await exchangeAll(x, url, options, sink);
    {
        std::lock_guard g(bridge->mu);
        bridge->abort = nullptr;
    }
    if (!r && x->cancelled) co_return Error("Get \"" + url + "\": context canceled");
    co_return r;
}

}  // namespace

asio::awaitable<Result<Response>> asyncGet(std::string url, GetOptions options, const BodySink* sink) {
    auto ex = co_await asio::this_coro::executor;
    // On a strand of its own, so the watchdog never runs beside the exchange.
    auto r = co_await asio::co_spawn(asio::make_strand(ex), getOnStrand(url, std::move(options), sink),
                                     asio::use_awaitable);
    if (!r) co_return Error("Get \"" + url + "\": request did not finish");
    co_return std::move(*r);
}

Result<Response> get(const std::string& url, const GetOptions& options, const BodySink* sink) {
    asio::io_context ioc;
    std::optional<Result<Response>> out;
    asio::co_spawn(ioc, getOnStrand(url, options, sink), [&](std::exception_ptr e, std::optional<Result<Response>> r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                out.emplace(Error(std::string("Get \"") + url + "\": " + ex.what()));
            }
            return;
        }
        if (r) out.emplace(std::move(*r));
    });
    ioc.run();
    if (!out) return Error("Get \"" + url + "\": request did not finish");
    return std::move(*out);
}

}  // namespace lumitrove::http
