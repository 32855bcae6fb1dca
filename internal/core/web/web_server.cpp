#include "internal/core/web/web_server.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/core/runtime/task.hpp"
#include "internal/core/web/embedded_files.hpp"
#include "internal/platform/listen_socket.hpp"
#include "internal/platform/system.hpp"
#include "internal/core/runtime/ip_address.hpp"

namespace lumitrove::web {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxHeader = 16 * 1024;

constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);

// Runs on the blocking pool: handlers read files and may wait for the support upload.
asio::awaitable<Response> runHandler(std::shared_ptr<const WebApi> api, Request req, Peer peer) {
    co_return api->handle(req, peer);
}

}  // namespace

struct WebServer::Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;  // its executor is the connection's strand
    bool idle = true;          // touched only on the strand
};

Result<ListenConfig> listenConfigFrom(const std::optional<std::string>& port, const std::optional<std::string>& bind) {
    ListenConfig cfg;
    if (port && !port->empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec != std::errc() || end != port->data() + port->size() || value > 65535)
            return Error("listen tcp: address " + *port + ": invalid port");
        cfg.port = static_cast<unsigned short>(value);
    }
    if (bind && !bind->empty()) {
        std::string text = *bind;
        if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
        auto addr = parseIPAddress(text);
        if (!addr) return Error("invalid LUMITROVE_WEB_BIND address " + *bind + ": Invalid argument");
        cfg.addresses.push_back(*addr);
    } else {
        cfg.addresses = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
    }
    return cfg;
}

Result<ListenConfig> listenConfigFromEnv() {
    return listenConfigFrom(platform::getEnv("PORT"), platform::getEnv("LUMITROVE_WEB_BIND"));
}

std::string listenAddressText(const ListenConfig& cfg) { return ":" + std::to_string(cfg.port); }

WebServer::WebServer(asio::any_io_executor ex, asio::any_io_executor blocking, std::shared_ptr<const WebApi> api,
                     Logger log)
    : ex_(std::move(ex)), blocking_(std::move(blocking)), api_(std::move(api)), log_(std::move(log)) {}

WebServer::~WebServer() = default;

std::vector<WebServer::BindFailure> WebServer::bindAll(const ListenConfig& cfg) {
    std::vector<BindFailure> failed;
    for (const auto& addr : cfg.addresses) {
        auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(ex_));
        tcp::endpoint ep(addr, cfg.port);
        boost::system::error_code ec;
        acceptor->open(ep.protocol(), ec);
        // No address reuse: a second program must not be able to take the page's port beside us.
        if (!ec) ec = platform::reserveExclusiveAddress(*acceptor);
        if (!ec && addr.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor->bind(ep, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            // The host's own wording for a taken port differs (Windows: WSAEADDRINUSE's text); the
            // page shows one.
            const bool inUse = ec == asio::error::address_in_use;
            const std::string why = inUse ? "Address already in use" : ec.message();
            failed.push_back(
                {Error("listen tcp " + ep.address().to_string() + ":" + std::to_string(cfg.port) + ": " + why), inUse});
            continue;
        }
        acceptors_.push_back(std::move(acceptor));
    }
    return failed;
}

Status WebServer::settle(const std::vector<BindFailure>& failed) {
    if (acceptors_.empty()) return failed.empty() ? Error("no listen address") : failed.front().error;
    // Serving on some addresses only is worth a look: the page may be unreachable the way the
    // user opens it.
    for (const auto& f : failed) log_.warn("Web server address not available", "error", f.error);
    return ok();
}

Status WebServer::listen(const ListenConfig& cfg) { return settle(bindAll(cfg)); }

asio::awaitable<Status> WebServer::listenPatiently(const ListenConfig& cfg, BindPatience patience, ContextPtr ctx) {
    const auto giveUp = std::chrono::steady_clock::now() + patience.limit;
    bool told = false;
    for (;;) {
        auto failed = bindAll(cfg);
        auto busy = std::find_if(failed.begin(), failed.end(), [](const BindFailure& f) { return f.inUse; });
        if (busy == failed.end() || std::chrono::steady_clock::now() >= giveUp || ctx->cancelled()) {
            co_return settle(failed);
        }
        if (!told) {
            log_.info("Web page port busy, trying again", "error", busy->error, "addr", listenAddressText(cfg));
            told = true;
        }
        acceptors_.clear();  // closes what this round bound, so the next binds every address together
        const bool waited = co_await sleepFor(ctx, patience.every);
        if (!waited) co_return settle(failed);
    }
}

std::vector<tcp::endpoint> WebServer::localEndpoints() const {
    std::vector<tcp::endpoint> out;
    for (const auto& a : acceptors_) {
        boost::system::error_code ec;
        auto ep = a->local_endpoint(ec);
        if (!ec) out.push_back(ep);
    }
    return out;
}

void WebServer::start() {
    for (const auto& a : acceptors_)
        spawnTask(a->get_executor(), "web server", log_, acceptLoop(a));
}

asio::awaitable<void> WebServer::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ex_), awaitable);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            // Out of descriptors or a connection reset before accept: try again shortly.
            asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(awaitable);
            continue;
        }
        auto conn = std::make_shared<Conn>(std::move(socket));
        {
            std::lock_guard lock(mu_);
            if (stopping_) continue;  // the socket closes as conn goes
            conns_.insert(conn);
        }
        spawnTask(conn->stream.get_executor(), "web connection", log_, session(conn), [self, conn] {
            std::lock_guard lock(self->mu_);
            self->conns_.erase(conn);
        });
    }
}

asio::awaitable<void> WebServer::session(std::shared_ptr<Conn> conn) {
    auto self = shared_from_this();
    Peer peer;
    {
        boost::system::error_code ec;
        auto remote = conn->stream.socket().remote_endpoint(ec);
        if (!ec) {
            peer.remote = remote.address();
            peer.remotePort = remote.port();
        }
        auto local = conn->stream.socket().local_endpoint(ec);
        if (!ec) {
            peer.local = local.address();
            peer.localPort = local.port();
        }
    }
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxRequestBody);
        parser.header_limit(kMaxHeader);
        {
            std::lock_guard lock(mu_);
            if (stopping_) break;
        }
        conn->idle = true;
        conn->stream.expires_after(kIdleTimeout);
        auto [rec, n] = co_await http::async_read(conn->stream, buffer, parser, awaitable);
        conn->idle = false;
        if (rec) {
            std::optional<Response> refusal;
            Request dummy;
            if (rec == http::error::body_limit)
                refusal = textReply(dummy, http::status::payload_too_large, "Request Entity Too Large");
            else if (rec == http::error::header_limit)
                refusal = textReply(dummy, http::status::request_header_fields_too_large,
                                    "Request Header Fields Too Large");
            else if (rec.category() == boost::system::error_code(http::error::end_of_stream).category() &&
                     rec != http::error::end_of_stream && rec != http::error::partial_message)
                refusal = textReply(dummy, http::status::bad_request, "Bad Request");
            if (refusal) {
                refusal->keep_alive(false);
                conn->stream.expires_after(kWriteTimeout);
                co_await http::async_write(conn->stream, *refusal, awaitable);
            }
            break;
        }

        Request req = parser.release();
        bool keepAlive = req.keep_alive();
        const bool headOnly = req.method() == http::verb::head;
        auto version = req.version();
        std::optional<Response> res;
        std::string panic;
        try {
            res = co_await asio::co_spawn(blocking_, runHandler(api_, std::move(req), peer), asio::use_awaitable);
        } catch (...) {
            panic = describeException(std::current_exception());
        }
        if (!res) {
            log_.error("PANIC in web request", "error", panic);
            Request r;
            r.version(version);
            res = textReply(r, http::status::internal_server_error, "Internal Server Error");
            keepAlive = false;
        }
        {
            std::lock_guard lock(mu_);
            if (stopping_) keepAlive = false;
        }
        res->keep_alive(keepAlive);
        conn->stream.expires_after(kWriteTimeout);
        boost::system::error_code wec;
        if (headOnly) {
            // The reply to HEAD carries the GET reply's headers, Content-Length included, and no
            // body; a body here would be read as the start of the next reply.
            http::response_serializer<http::string_body> sr(*res);
            std::tie(wec, std::ignore) = co_await http::async_write_header(conn->stream, sr, awaitable);
        } else {
            std::tie(wec, std::ignore) = co_await http::async_write(conn->stream, *res, awaitable);
        }
        if (wec || !keepAlive) break;
    }
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.socket().close(ignored);
}

std::size_t WebServer::openConnections() const {
    std::lock_guard lock(mu_);
    return conns_.size();
}

void WebServer::closeIdle() {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) {
        asio::post(c->stream.get_executor(), [c] {
            if (c->idle) c->stream.cancel();
        });
    }
}

void WebServer::closeAll() {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) {
        asio::post(c->stream.get_executor(), [c] {
            boost::system::error_code ignored;
            c->stream.socket().close(ignored);
        });
    }
}

asio::awaitable<Status> WebServer::shutdown(std::chrono::nanoseconds limit) {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    for (const auto& a : acceptors_) {
        asio::post(a->get_executor(), [a] {
            boost::system::error_code ignored;
            a->close(ignored);
        });
    }
    closeIdle();
    auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (openConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(awaitable);
    }
    if (openConnections() > 0) {
        closeAll();
        co_return Error("context deadline exceeded");
    }
    co_return ok();
}

asio::awaitable<void> startWebConfig(WebDeps deps, asio::any_io_executor blocking, ContextPtr ctx,
                                     BindPatience patience) {
    auto ex = co_await asio::this_coro::executor;
    Logger log = deps.log;
    log.debug("Web page start: coroutine entered");
    auto plain = deps.plain ? deps.plain : [](std::string_view) {};
    auto cfg = listenConfigFromEnv();
    if (!cfg) {
        log.error("Failed to start web server", "error", cfg.error(), "addr", ":" + platform::getEnv("PORT").value_or(""));
        co_return;
    }
    if (!findEmbeddedFile("index.html")) {
        log.error("Failed to create sub filesystem for web assets", "error", "open frontend/dist: file does not exist");
        co_return;
    }
    auto addr = listenAddressText(*cfg);
    auto server = std::make_shared<WebServer>(ex, std::move(blocking), std::make_shared<const WebApi>(std::move(deps)), log);
    if (auto err = co_await server->listenPatiently(*cfg, patience, ctx)) {
        if (ctx->cancelled()) co_return;  // stopped while waiting for the port: nothing to report
        // The rest of the connector runs on without its configuration page.
        log.error("Failed to start web server", "error", *err, "addr", addr);
        co_return;
    }
    log.debug("Web page start: addresses bound", "addr", addr);
    server->start();
    plain("Server is running on http://localhost" + addr);

    co_await waitCancelled(ctx);
    plain("Shutting down server...");
    if (auto err = co_await server->shutdown(kShutdownLimit)) log.error("Server forced to shutdown", "error", *err);
    plain("Server exiting");
}

void WebServerSlot::set(std::shared_ptr<WebServer> server) {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
}

std::shared_ptr<WebServer> WebServerSlot::take() {
    std::lock_guard lock(mu_);
    return std::exchange(server_, nullptr);
}

void stopWebServer(WebServerSlot& slot, asio::any_io_executor ex, const Logger& log) {
    auto server = slot.take();
    if (!server) return;
    log.info("Stopping web server...");
    auto result = asio::co_spawn(ex, server->shutdown(kShutdownLimit), asio::use_future).get();
    if (result)
        log.error("Error shutting down web server", "error", *result);
    else
        log.info("Web server stopped successfully");
}

}  // namespace lumitrove::web
