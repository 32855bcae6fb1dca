#include "tests/companions/release_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <stdexcept>

#include "tests/support/test_certificate.hpp"

namespace lumitrove::testutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct ReleaseServer::Impl {
    asio::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    bool useTls;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    mutable std::mutex mu;
    std::map<std::string, Answer> answers;
    std::vector<std::string> requests;

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buf;
        bhttp::request<bhttp::string_body> req;
        auto [ec, n] = co_await bhttp::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
        Answer a{404, "404 page not found\n"};
        {
            std::lock_guard lk(mu);
            requests.emplace_back(req.target());
            if (auto it = answers.find(std::string(req.target())); it != answers.end()) a = it->second;
        }
        if (a.stall) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(60));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), 11};
        res.set(bhttp::field::content_type, "application/octet-stream");
        if (!a.location.empty()) res.set(bhttp::field::location, a.location);
        res.body() = a.body;
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> session(tcp::socket sock) {
        if (useTls) {
            beast::ssl_stream<tcp::socket> s(std::move(sock), tls);
            auto [ec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            co_await serve(s);
            co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
        } else {
            co_await serve(sock);
            beast::error_code ec;
            sock.shutdown(tcp::socket::shutdown_send, ec);
        }
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
        }
    }
};

ReleaseServer::ReleaseServer(bool tls, const std::filesystem::path& caDir, const std::string& bindAddress, int port)
    : impl_(std::make_unique<Impl>()) {
    impl_->useTls = tls;
    if (tls) {
        auto ca = testing::makeCertificate({.commonName = "Lumitrove Test CA", .subjectAltName = {}, .ca = true, .serial = 1});
        auto leaf = testing::makeCertificate(
            {.commonName = "localhost", .subjectAltName = "IP:127.0.0.1,DNS:localhost", .ca = false, .serial = 2}, &ca);
        caFile_ = caDir / "test-ca.pem";
        std::ofstream(caFile_) << ca.certPem;
        impl_->tls.use_certificate_chain(asio::buffer(leaf.certPem));
        impl_->tls.use_private_key(asio::buffer(leaf.keyPem), ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address(bindAddress), static_cast<unsigned short>(port));
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

ReleaseServer::~ReleaseServer() {
    impl_->ioc.stop();
    impl_->thread.join();
}

void ReleaseServer::set(const std::string& path, Answer a) {
    std::lock_guard lk(impl_->mu);
    impl_->answers[path] = std::move(a);
}

std::string ReleaseServer::baseUrl() const {
    return std::string(impl_->useTls ? "https" : "http") + "://" + impl_->acceptor.local_endpoint().address().to_string() +
           ":" + std::to_string(port());
}

int ReleaseServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> ReleaseServer::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requests;
}

}  // namespace lumitrove::testutil
