#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/core/web/web_server.hpp"
#include "tests/core/web/web_test_util.hpp"

namespace lumitrove::web {
namespace {

using tcp = asio::ip::tcp;

TEST(ListenConfig, PortAndBindFromTheEnvironment) {
    struct Case {
        std::optional<std::string> port, bind;
        bool ok;
        unsigned short expectPort;
        std::vector<std::string> expectAddrs;
    };
    const std::vector<std::string> loop = {"127.0.0.1", "::1"};
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, 8089, loop},
        {"", "", true, 8089, loop},
        {"9090", std::nullopt, true, 9090, loop},
        {"9090", "0.0.0.0", true, 9090, {"0.0.0.0"}},
        {std::nullopt, "[::]", true, 8089, {"::"}},
        {"80a", std::nullopt, false, 0, {}},
        {"70000", std::nullopt, false, 0, {}},
        {std::nullopt, "my-host", false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port.value_or("<unset>") + " " + c.bind.value_or("<unset>"));
        auto cfg = listenConfigFrom(c.port, c.bind);
        ASSERT_EQ(cfg.ok(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(cfg->port, c.expectPort);
        std::vector<std::string> addrs;
        for (const auto& a : cfg->addresses) addrs.push_back(a.to_string());
        EXPECT_EQ(addrs, c.expectAddrs);
        EXPECT_EQ(listenAddressText(*cfg), ":" + std::to_string(c.expectPort));
    }
}

// A server on a loopback port with its own threads, and a status source that can be held.
class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto deps = fx.deps();
        deps.status.connected = [this] {
            if (holdStatus) {
                entered.set_value();
                release.get_future().wait();
            }
            return false;
        };
        server = std::make_shared<WebServer>(io.get_executor(), pool.get_executor(),
                                             std::make_shared<const WebApi>(std::move(deps)), fx.log);
        ListenConfig cfg;
        cfg.port = 0;
        cfg.addresses = {asio::ip::make_address("127.0.0.1")};
        ASSERT_FALSE(server->listen(cfg));
        endpoint = server->localEndpoints().at(0);
        server->start();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        if (!shutDown) shutdown(std::chrono::seconds(1));
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        pool.join();
    }
    Status shutdown(std::chrono::nanoseconds limit) {
        shutDown = true;
        return asio::co_spawn(io, server->shutdown(limit), asio::use_future).get();
    }
    tcp::socket connect() {
        tcp::socket s(client);
        s.connect(endpoint);
        return s;
    }
    static http::response<http::string_body> get(tcp::socket& s, const std::string& target, bool keepAlive = true) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "localhost");
        req.keep_alive(keepAlive);
        http::write(s, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        return res;
    }

    testing::SettingsFixture fx;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool pool{2};
    std::vector<std::thread> threads;
    std::shared_ptr<WebServer> server;
    tcp::endpoint endpoint;
    asio::io_context client;
    bool shutDown = false;
    std::atomic<bool> holdStatus{false};
    std::promise<void> entered, release;
};

TEST_F(WebServerTest, KeepsConnectionsAliveAndClosesOnRequest) {
    auto s = connect();
    EXPECT_EQ(get(s, "/api/status").result_int(), 200);
    auto second = get(s, "/api/nothing", false);
    EXPECT_EQ(second.result_int(), 404);
    EXPECT_EQ(second.body(), "404 page not found\n");
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(WebServerTest, RefusesHugeBodiesAndMalformedRequests) {
    {
        auto s = connect();
        http::request<http::string_body> req{http::verb::post, "/api/save-token", 11};
        req.set(http::field::host, "localhost");
        req.set(http::field::content_type, "application/json");
        req.body() = "{\"token\": \"" + std::string(kMaxRequestBody * 2, 'a') + "\"}";
        req.prepare_payload();
        boost::system::error_code ec;
        http::write(s, req, ec);  // the server may stop reading before the body is sent
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(res.result_int(), 413);
    }
    {
        auto s = connect();
        asio::write(s, asio::buffer(std::string("NOT A REQUEST\r\n\r\n")));
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        EXPECT_EQ(res.result_int(), 400);
    }
    EXPECT_EQ(fx.settings.get("Token"), "");
}

TEST_F(WebServerTest, ShutdownLetsOpenRequestsFinishAndClosesIdleOnes) {
    auto idle = connect();
    EXPECT_EQ(get(idle, "/api/status").result_int(), 200);  // accepted, now idle
    auto busy = connect();
    holdStatus = true;
    auto answer = std::async(std::launch::async, [&] { return get(busy, "/api/status"); });
    entered.get_future().wait();

    auto stopped = asio::co_spawn(io, server->shutdown(std::chrono::seconds(5)), asio::use_future);
    shutDown = true;
    char byte;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    tcp::socket late(client);
    late.connect(endpoint, ec);
    EXPECT_TRUE(ec) << "a new connection was accepted after shutdown began";

    release.set_value();
    auto res = answer.get();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_FALSE(stopped.get());
}

TEST_F(WebServerTest, ShutdownGivesUpAtItsLimit) {
    auto busy = connect();
    holdStatus = true;
    auto answer = std::async(std::launch::async, [&] {
        boost::system::error_code ec;
        http::request<http::empty_body> req{http::verb::get, "/api/status", 11};
        req.set(http::field::host, "localhost");
        http::write(busy, req, ec);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(busy, buf, res, ec);
        return ec;
    });
    entered.get_future().wait();
    auto result = shutdown(std::chrono::milliseconds(100));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->message(), "context deadline exceeded");
    release.set_value();
    EXPECT_TRUE(answer.get());  // the connection was closed under the request
}

TEST_F(WebServerTest, HeadGetsTheHeadersWithoutTheBody) {
    auto s = connect();
    // Pipelined: the GET's reply must start right after the HEAD's headers.
    std::string requests;
    for (auto verb : {http::verb::head, http::verb::get}) {
        http::request<http::empty_body> req{verb, "/", 11};
        req.set(http::field::host, "localhost");
        std::ostringstream out;
        out << req;
        requests += out.str();
    }
    asio::write(s, asio::buffer(requests));
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> head;
    head.skip(true);  // a HEAD reply has no body, whatever its Content-Length says
    http::read(s, buf, head);
    EXPECT_EQ(head.get().result_int(), 200);
    auto length = head.get()[http::field::content_length];
    EXPECT_NE(length, "0");
    http::response<http::string_body> page;
    boost::system::error_code ec;
    http::read(s, buf, page, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(std::to_string(page.body().size()), std::string(length));
}

TEST_F(WebServerTest, AnAddressInUseIsAnError) {
    // Another program holding the port: a listener, or a socket bound with address reuse, which a
    // listener that also asked for reuse would silently share.
    tcp::acceptor bound(client);
    bound.open(tcp::v4());
    bound.set_option(asio::socket_base::reuse_address(true));
    bound.bind(tcp::endpoint(endpoint.address(), 0));
    for (auto taken : {endpoint, bound.local_endpoint()}) {
        SCOPED_TRACE(taken.port());
        auto other = std::make_shared<WebServer>(io.get_executor(), pool.get_executor(),
                                                 std::make_shared<const WebApi>(fx.deps()), fx.log);
        ListenConfig cfg;
        cfg.port = taken.port();
        cfg.addresses = {taken.address()};
        auto err = other->listen(cfg);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), "listen tcp 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use");
    }
}

TEST_F(WebServerTest, ServingOnOnlySomeAddressesIsAWarning) {
    auto other = std::make_shared<WebServer>(io.get_executor(), pool.get_executor(),
                                             std::make_shared<const WebApi>(fx.deps()), fx.log);
    ListenConfig cfg;
    cfg.port = endpoint.port();  // taken on 127.0.0.1, free on ::1
    cfg.addresses = {endpoint.address(), asio::ip::make_address("::1")};
    EXPECT_FALSE(other->listen(cfg));
    EXPECT_EQ(other->localEndpoints().size(), 1u);
    EXPECT_TRUE(fx.capture->contains("WARN Web server address not available error=listen tcp 127.0.0.1:" +
                                     std::to_string(endpoint.port()) + ": Address already in use "));
}

// A connector restarted while its predecessor still holds the page's port waits for the port
// instead of running on without its page, and comes up on every address together.
TEST_F(WebServerTest, APortHeldByAnotherProgramIsWaitedFor) {
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        bool released;  // the holder lets go once the wait is logged
        BindPatience patience;
        bool serves;
        size_t endpoints;
    } cases[] = {
        {"released while waiting", {"127.0.0.1", "::1"}, true, {std::chrono::seconds(30), std::chrono::milliseconds(20)}, true, 2},
        {"held throughout", {"127.0.0.1"}, false, {std::chrono::milliseconds(200), std::chrono::milliseconds(50)}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx.capture->clear();
        // The predecessor's listener, without address reuse.
        tcp::acceptor held(client);
        held.open(tcp::v4());
        held.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        held.listen();
        const auto port = held.local_endpoint().port();
        const std::string busy = "INFO Web page port busy, trying again error=listen tcp 127.0.0.1:" +
                                 std::to_string(port) + ": Address already in use addr=:" + std::to_string(port) + " ";
        std::thread holder([&] {
            if (!c.released) return;
            for (int i = 0; i < 3000 && !fx.capture->contains(busy); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            held.close();
        });
        auto other = std::make_shared<WebServer>(io.get_executor(), pool.get_executor(),
                                                 std::make_shared<const WebApi>(fx.deps()), fx.log);
        ListenConfig cfg;
        cfg.port = port;
        for (const auto& a : c.addresses) cfg.addresses.push_back(asio::ip::make_address(a));
        auto err = asio::co_spawn(io, other->listenPatiently(cfg, c.patience, Context::background()), asio::use_future).get();
        holder.join();
        EXPECT_EQ(!err, c.serves) << (err ? err->message() : "");
        if (err) {
            EXPECT_EQ(err->message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
        }
        EXPECT_EQ(other->localEndpoints().size(), c.endpoints);
        EXPECT_EQ(fx.capture->count(busy), 1u) << "the wait is logged once";
        EXPECT_FALSE(fx.capture->contains("Web server address not available"));
    }
}

TEST_F(WebServerTest, StopWebServerShutsDownWhatTheSlotHolds) {
    WebServerSlot slot;
    stopWebServer(slot, io.get_executor(), fx.log);
    EXPECT_FALSE(fx.capture->contains("Stopping web server..."));

    auto idle = connect();
    EXPECT_EQ(get(idle, "/api/status").result_int(), 200);  // accepted, now idle
    slot.set(server);
    shutDown = true;
    stopWebServer(slot, io.get_executor(), fx.log);
    EXPECT_TRUE(fx.capture->contains("INFO Stopping web server..."));
    EXPECT_TRUE(fx.capture->contains("INFO Web server stopped successfully"));
    EXPECT_FALSE(slot.take());
    boost::system::error_code ec;
    char byte;
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace lumitrove::web
