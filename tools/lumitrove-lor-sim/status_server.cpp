#include "tools/lumitrove-lor-sim/status_server.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace lumitrove::lorsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);

asio::awaitable<void> serveConnection(beast::tcp_stream stream, const PlayerState& state) {
    beast::flat_buffer buffer;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        stream.expires_after(kIdleTimeout);
        auto [rec, rn] = co_await http::async_read(stream, buffer, parser, token);
        if (rec) break;
        const auto& req = parser.get();
        const HttpReply reply = answerRequest(req.method_string(), req.target(), state);
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        res.set(http::field::server, "lumitrove-lor-sim");
        res.set(http::field::content_type, "application/json");
        if (reply.status == 405) res.set(http::field::allow, "GET, HEAD");
        res.keep_alive(req.keep_alive());
        res.body() = reply.body;
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();
        auto [wec, wn] = co_await http::async_write(stream, res, token);
        if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct StatusServer::Impl {
    asio::io_context& io;
    const PlayerState& state;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    Impl(asio::io_context& i, const PlayerState& s) : io(i), state(s) {}

    beast::error_code listen(const tcp::endpoint& ep) {
        auto acc = std::make_unique<tcp::acceptor>(io);
        beast::error_code ec;
        acc->open(ep.protocol(), ec);
        if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) acceptors.push_back(std::move(acc));
        return ec;
    }

    static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> impl, tcp::acceptor& acceptor);
};

asio::awaitable<void> StatusServer::Impl::acceptLoop(std::shared_ptr<Impl> impl, tcp::acceptor& acceptor) {
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
        if (ec) continue;
        asio::co_spawn(impl->io, serveConnection(beast::tcp_stream(std::move(socket)), impl->state), asio::detached);
    }
}

StatusServer::StatusServer(asio::io_context& io, const PlayerState& state)
    : impl_(std::make_shared<Impl>(io, state)) {}

StatusServer::~StatusServer() { stop(); }

Status StatusServer::start(std::uint16_t port) {
    if (auto ec = impl_->listen({asio::ip::address_v4::loopback(), port}))
        return Error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    // Also on ::1 at the same port, so "localhost:PORT" reaches the API whichever address a client
    // tries first; a host without IPv6 keeps the IPv4 listener alone.
    (void)impl_->listen({asio::ip::address_v6::loopback(), this->port()});
    for (auto& acc : impl_->acceptors) asio::co_spawn(impl_->io, Impl::acceptLoop(impl_, *acc), asio::detached);
    return ok();
}

std::uint16_t StatusServer::port() const {
    if (impl_->acceptors.empty()) return 0;
    beast::error_code ec;
    auto ep = impl_->acceptors.front()->local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void StatusServer::stop() {
    for (auto& acc : impl_->acceptors) {
        beast::error_code ec;
        acc->close(ec);
    }
}

}  // namespace lumitrove::lorsim
