#include "internal/core/cloud/ws_connection.hpp"

#include <boost/asio/bind_executor.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <cctype>
#include <cstdlib>

#include "internal/core/runtime/version.hpp"
#include "internal/platform/tls_trust.hpp"
#include "internal/platform/tls_verify.hpp"
#include "internal/core/runtime/ip_address.hpp"

namespace lumitrove::cloud {

namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

Error fromCode(const boost::system::error_code& ec, std::string_view context = {}) {
    std::string msg = context.empty() ? ec.message() : std::string(context) + ": " + ec.message();
    return Error(msg, ec.category().name());
}

// Splits "host:port" or "[v6]:port"; port stays empty when absent.
void splitHostPort(std::string_view hp, std::string& host, std::string& port) {
    if (!hp.empty() && hp.front() == '[') {
        auto close = hp.find(']');
        host = std::string(hp.substr(1, close == std::string_view::npos ? hp.npos : close - 1));
        if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':')
            port = std::string(hp.substr(close + 2));
        return;
    }
    auto colon = hp.rfind(':');
    if (colon != std::string_view::npos && hp.find(':') == colon) {
        host = std::string(hp.substr(0, colon));
        port = std::string(hp.substr(colon + 1));
    } else {
        host = std::string(hp);
    }
}

bool isIpLiteral(const std::string& host) { return parseIPAddress(host).has_value(); }

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n);
    return out;
}

}  // namespace

std::string processEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

Result<WsUrl> parseWsUrl(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.substr(0, 6) == "wss://") {
        rest = url.substr(6);
    } else if (url.substr(0, 5) == "ws://") {
        out.secure = false;
        rest = url.substr(5);
    } else {
        return Error("unsupported URL scheme in \"" + std::string(url) + "\"");
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    splitHostPort(authority, out.host, out.port);
    if (out.host.empty()) return Error("missing host in URL \"" + std::string(url) + "\"");
    if (out.port.empty()) out.port = out.secure ? "443" : "80";
    return out;
}

std::optional<ProxyAddress> proxyFor(const std::string& host, const std::string& port, const EnvLookup& env) {
    std::string proxy = env("HTTPS_PROXY");
    if (proxy.empty()) proxy = env("https_proxy");
    if (proxy.empty()) return std::nullopt;
    std::string h = lower(host);
    // Loopback is never sent through a proxy.
    if (h == "localhost" || h.starts_with("127.") || h == "::1") return std::nullopt;
    std::string noProxy = env("NO_PROXY");
    if (noProxy.empty()) noProxy = env("no_proxy");
    size_t start = 0;
    while (start <= noProxy.size()) {
        size_t comma = noProxy.find(',', start);
        std::string entry = noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (entry.empty()) continue;
        if (entry == "*") return std::nullopt;
        std::string eHost, ePort;
        splitHostPort(entry, eHost, ePort);
        if (!ePort.empty() && ePort != port) continue;
        eHost = lower(eHost);
        if (!eHost.empty() && eHost.front() == '.') eHost.erase(0, 1);
        if (h == eHost || (h.size() > eHost.size() && h.ends_with("." + eHost))) return std::nullopt;
    }
    ProxyAddress out;
    std::string_view p = proxy;
    if (auto scheme = p.find("://"); scheme != std::string_view::npos) p = p.substr(scheme + 3);
    if (auto slash = p.find('/'); slash != std::string_view::npos) p = p.substr(0, slash);
    if (auto at = p.rfind('@'); at != std::string_view::npos) {
        out.authorization = "Basic " + base64(p.substr(0, at));
        p = p.substr(at + 1);
    }
    splitHostPort(p, out.host, out.port);
    if (out.port.empty()) out.port = proxy.starts_with("https://") ? "443" : "80";
    if (out.host.empty()) return std::nullopt;
    return out;
}

Result<std::string> firstIPv4Address(const std::vector<platform::NetworkInterface>& interfaces,
                                     const std::string& name) {
    for (const auto& itf : interfaces) {
        if (itf.name != name) continue;
        for (const auto& a : itf.addresses) {
            if (a.isIPv4) return a.address;
            boost::system::error_code ec;
            auto addr = asio::ip::make_address(a.address, ec);
            if (!ec && addr.is_v6() && addr.to_v6().is_v4_mapped())
                return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
        }
        return Error("no IPv4 address found for interface " + name);
    }
    return Error("route ip+net: no such network interface");
}

Result<std::string> getIPv4Address(const std::string& name) {
    auto list = platform::listInterfaces();
    if (!list) return list.error();
    return firstIPv4Address(*list, name);
}

std::string removePEMHeaders(std::string_view pem) {
    std::string out;
    size_t start = 0;
    while (start <= pem.size()) {
        size_t nl = pem.find('\n', start);
        std::string_view line = pem.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? pem.size() + 1 : nl + 1;
        if (line.empty() || line.find("PUBLIC KEY") != std::string_view::npos) continue;
        out += line;
    }
    return out;
}

Result<std::string> getKeyFromCerts(const std::vector<X509Ptr>& certificates) {
    if (certificates.empty() || !certificates.front()) return Error("error marshaling public key: no certificate");
    EVP_PKEY* key = X509_get0_pubkey(certificates.front().get());
    if (!key) return Error("error marshaling public key: certificate holds no usable public key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        return Error("error marshaling public key: cannot encode the key");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return removePEMHeaders(std::string_view(data, static_cast<size_t>(n)));
}

std::shared_ptr<ssl::context> makeClientTlsContext() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    (void)platform::useSystemTrust(*ctx);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

WsConnection::WsConnection(asio::any_io_executor strand, std::shared_ptr<ssl::context> tls, const Clock& clock)
    : strand_(strand), tls_(std::move(tls)), clock_(clock), ws_(strand, *tls_) {
    touch();
}

asio::awaitable<Status> WsConnection::write(ByteView message) {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data(), message.size()), kTuple);
    if (ec) co_return fromCode(ec, "write");
    co_return ok();
}

asio::awaitable<Status> WsConnection::writePart(ByteView part, bool fin) {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write_some(fin, asio::buffer(part.data(), part.size()), kTuple);
    if (ec) co_return fromCode(ec, "write");
    co_return ok();
}

void WsConnection::closeNetwork() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        boost::system::error_code ec;
        auto& sock = beast::get_lowest_layer(self->ws_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    });
}

asio::awaitable<Status> WsConnection::ping(Duration deadline) {
    // The ping waits behind a frame being written. Past the deadline only this wait ends: the
    // connection and the frame ahead of the ping are left alone, and a dead peer shows as silence.
    struct Pending {
        explicit Pending(asio::any_io_executor ex) : timer(std::move(ex)) {}
        asio::steady_timer timer;
        std::optional<Status> result;
    };
    auto pending = std::make_shared<Pending>(strand_);
    pending->timer.expires_after(deadline);
    ws_.async_ping({}, asio::bind_executor(strand_, [pending, self = shared_from_this()](boost::system::error_code ec) {
                       pending->result = ec ? fromCode(ec, "ping") : ok();
                       pending->timer.cancel();
                   }));
    if (!pending->result) co_await pending->timer.async_wait(kTuple);
    if (pending->result) co_return *pending->result;
    co_return Error("ping: i/o timeout", "timeout");
}

asio::awaitable<WsConnection::CloseOutcome> WsConnection::closeGracefully(Duration deadline) {
    // A close frame that cannot be written (or answered) in time ends with the network connection.
    auto timer = std::make_shared<asio::steady_timer>(strand_, deadline);
    auto self = shared_from_this();
    timer->async_wait([self](boost::system::error_code ec) {
        if (!ec) self->closeNetwork();
    });
    CloseOutcome out;
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
    timer->cancel();
    if (ec) out.frame = fromCode(ec, "close");
    boost::system::error_code cec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
        sock.shutdown(tcp::socket::shutdown_both, cec);
        cec = {};  // a peer that already went leaves nothing to shut down
        sock.close(cec);
        if (cec) out.network = fromCode(cec, "close");
    }
    co_return out;
}

namespace {

asio::awaitable<void> dialOnStrand(std::shared_ptr<WsConnection> conn, DialOptions opts, DialOutcome& out) {
    auto ex = co_await asio::this_coro::executor;
    auto url = parseWsUrl(opts.url);
    if (!url) {
        out.error = url.error();
        co_return;
    }
    auto& ws = conn->stream();
    auto& tcpStream = beast::get_lowest_layer(ws);

    // One deadline for the whole dial: resolve, connect, proxy, TLS and WebSocket handshakes. Its
    // action may run after this frame is gone (a handshake that finishes as the deadline passes
    // leaves it queued), so it holds only what it shares: nothing of the frame.
    struct Deadline {
        bool timedOut = false;  // both read and written on the strand
        bool finished = false;
        std::shared_ptr<tcp::resolver> resolver;
    };
    auto state = std::make_shared<Deadline>();
    state->resolver = std::make_shared<tcp::resolver>(ex);
    tcp::resolver& resolver = *state->resolver;
    std::unique_ptr<Scheduler> ownDeadlines;
    if (!opts.deadlines) ownDeadlines = makeAsioScheduler(ex);
    Scheduler& deadlines = opts.deadlines ? *opts.deadlines : *ownDeadlines;
    auto deadline = deadlines.after(opts.handshakeTimeout, [state, conn, ex] {
        asio::post(ex, [state, conn] {
            if (state->finished) return;
            state->timedOut = true;
            state->resolver->cancel();
            boost::system::error_code ignored;
            beast::get_lowest_layer(conn->stream()).socket().close(ignored);
        });
    });
    struct Finish {
        Deadline& state;
        std::shared_ptr<TimerHandle> timer;
        ~Finish() {
            state.finished = true;
            timer->stop();
        }
    } finish{*state, deadline};
    const bool& timedOut = state->timedOut;
    auto fail = [&](const boost::system::error_code& ec, std::string_view what) {
        out.error = timedOut ? Error(std::string(what) + ": i/o timeout (handshake took longer than allowed)", "timeout")
                             : fromCode(ec, what);
    };

    auto proxy = proxyFor(url->host, url->port, opts.env);
    std::string dialHost = proxy ? proxy->host : url->host;
    std::string dialPort = proxy ? proxy->port : url->port;
    std::string dialWhat = "dial tcp " + dialHost + ":" + dialPort;

    auto [rec, endpoints] = co_await resolver.async_resolve(dialHost, dialPort, kTuple);
    if (rec) co_return fail(rec, dialWhat);

    boost::system::error_code cec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        auto ep = entry.endpoint();
        if (opts.localAddress && ep.address().is_v4() != opts.localAddress->is_v4()) continue;
        boost::system::error_code ec;
        auto& sock = tcpStream.socket();
        sock.close(ec);
        sock.open(ep.protocol(), ec);
        if (!ec && opts.localAddress) sock.bind(tcp::endpoint(*opts.localAddress, 0), ec);
        if (ec) {
            cec = ec;
            continue;
        }
        std::tie(cec) = co_await sock.async_connect(ep, kTuple);
        if (!cec || timedOut) break;
    }
    if (cec) co_return fail(cec, dialWhat);
    // Position messages are small and often follow a start command at once; without this the
    // second write can wait for the peer's delayed ACK (tens of milliseconds).
    boost::system::error_code nec;
    tcpStream.socket().set_option(tcp::no_delay(true), nec);

    if (proxy) {
        std::string authority = url->host.find(':') != std::string::npos ? "[" + url->host + "]:" + url->port
                                                                         : url->host + ":" + url->port;
        http::request<http::empty_body> req{http::verb::connect, authority, 11};
        req.set(http::field::host, authority);
        if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
        auto [wec, wn] = co_await http::async_write(tcpStream, req, kTuple);
        if (wec) co_return fail(wec, "proxy CONNECT");
        beast::flat_buffer buf;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);
        auto [pec, pn] = co_await http::async_read_header(tcpStream, buf, parser, kTuple);
        if (pec) co_return fail(pec, "proxy CONNECT");
        if (parser.get().result_int() != 200) {
            out.error = Error("proxy refused CONNECT: " + std::to_string(parser.get().result_int()));
            co_return;
        }
    }

    auto& tls = ws.next_layer();
    if (!isIpLiteral(url->host)) SSL_set_tlsext_host_name(tls.native_handle(), url->host.c_str());
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(platform::peerVerification(url->host));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return fail(hec, "tls handshake");
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(tls.native_handle())) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            X509_up_ref(c);
            out.info.Certificates.emplace_back(c, X509_free);
        }
    }

    std::string token = opts.token;
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
        if (!token.empty()) req.set("Auth", "Bearer " + token);
        req.set(http::field::user_agent, "lumitrove-connector/" + std::string(kProductVersion));
    }));
    ws.read_message_max(opts.readLimit);
    std::string hostHeader = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if (url->port != "443") hostHeader += ":" + url->port;
    websocket::response_type res;
    auto [wsec] = co_await ws.async_handshake(res, hostHeader, url->target, kTuple);
    if (wsec) {
        if (res.result_int() != 0 && res.result_int() != 101) {
            out.httpStatus = static_cast<int>(res.result_int());
            out.body = res.body();
            out.error = Error("websocket: bad handshake", "websocket.HandshakeError");
            co_return;
        }
        co_return fail(wsec, "websocket handshake");
    }
    if (timedOut) {
        out.error = Error("websocket handshake: i/o timeout", "timeout");
        co_return;
    }
    out.conn = conn;
}

}  // namespace

asio::awaitable<DialOutcome> dialWs(asio::any_io_executor ex, std::shared_ptr<ssl::context> tls, DialOptions opts,
                                    const Clock& clock) {
    auto strand = asio::make_strand(ex);
    auto conn = std::make_shared<WsConnection>(strand, tls, clock);
    DialOutcome out;
    co_await asio::co_spawn(strand, dialOnStrand(conn, std::move(opts), out), asio::use_awaitable);
    if (out.conn) conn->touch();
    co_return out;
}

}  // namespace lumitrove::cloud
