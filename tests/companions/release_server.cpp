#include "tests/companions/release_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <stdexcept>

namespace lumitrove::testutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("key generation failed");
    return k;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 7);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : c;
    if (ca) {
        addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
        addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
        addExt(c, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExt(c, iss, NID_ext_key_usage, "serverAuth");
    }
    X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
    return c;
}

std::string pem(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

std::string pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

}  // namespace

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
        EVP_PKEY* caKey = newKey();
        X509* ca = newCert(caKey, "Lumitrove Test CA", nullptr, nullptr, 1, true);
        EVP_PKEY* key = newKey();
        X509* cert = newCert(key, "localhost", ca, caKey, 2, false);
        caFile_ = caDir / "test-ca.pem";
        std::ofstream(caFile_) << pem(ca);
        auto chain = pem(cert);
        auto keyPem = pem(key);
        impl_->tls.use_certificate_chain(asio::buffer(chain));
        impl_->tls.use_private_key(asio::buffer(keyPem), ssl::context::pem);
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(caKey);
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
