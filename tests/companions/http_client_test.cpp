#include "internal/platform/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <future>

#include "tests/companions/release_server.hpp"
#include "tests/companions/test_util.hpp"

namespace lumitrove::http {
namespace {

using ::testing::HasSubstr;
using testutil::ReleaseServer;

TEST(HttpUrl, Parse) {
    struct Case {
        std::string url;
        bool ok;
        std::string scheme, host, port, target;
    } cases[] = {
        {"https://releases.example.com/connectorapi/release/version", true, "https", "releases.example.com", "443", "/connectorapi/release/version"},
        {"http://127.0.0.1:8080", true, "http", "127.0.0.1", "8080", "/"},
        {"HTTP://[::1]:9/a?b=c#frag", true, "http", "::1", "9", "/a?b=c"},
        {"https://h?x=1", true, "https", "h", "443", "/?x=1"},
        {"ftp://h/x", false, "", "", "", ""},
        {"h/x", false, "", "", "", ""},
        {"https://:443/", false, "", "", "", ""},
        {"https://h:99999/", false, "", "", "", ""},
        {"https://user@h/", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        auto u = parseUrl(c.url);
        ASSERT_EQ(u.ok(), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(u->scheme, c.scheme) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
    }
}

class HttpsGet : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    ReleaseServer server{true, tmp.path()};
    void SetUp() override { testutil::setEnv("SSL_CERT_FILE", server.caFile().string()); }
    void TearDown() override { testutil::unsetEnv("SSL_CERT_FILE"); }
};

TEST_F(HttpsGet, CollectsTheBodyFromATrustedServer) {
    server.set("/v", {200, R"({"version":"1.4.0"})"});
    auto r = get(server.baseUrl() + "/v");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"version":"1.4.0"})");
    auto byName = get("https://localhost:" + std::to_string(server.port()) + "/v");
    ASSERT_TRUE(byName.ok()) << byName.error().message();
    EXPECT_EQ(byName->status, 200);
}

TEST_F(HttpsGet, RefusesUntrustedOrMisnamedServers) {
    server.set("/v", {200, "x"});
    testutil::writeFile(tmp / "empty.pem", "");
    testutil::setEnv("SSL_CERT_FILE", (tmp / "empty.pem").string());
    auto untrusted = get(server.baseUrl() + "/v");
    ASSERT_FALSE(untrusted.ok());
    EXPECT_THAT(untrusted.error().message(), HasSubstr("certificate verify failed"));

    // Trusted CA, but the certificate names 127.0.0.1 and localhost, not 127.0.0.2.
    testutil::setEnv("SSL_CERT_FILE", server.caFile().string());
    ReleaseServer other(true, tmp.path(), "127.0.0.2");
    other.set("/v", {200, "x"});
    testutil::setEnv("SSL_CERT_FILE", other.caFile().string());
    auto misnamed = get(other.baseUrl() + "/v");
    ASSERT_FALSE(misnamed.ok());
    EXPECT_THAT(misnamed.error().message(), HasSubstr("certificate verify failed"));
}

TEST_F(HttpsGet, StreamsTheBodyAfterTheStatus) {
    std::string big(300 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    server.set("/dl", {200, big});
    std::vector<std::string> events;
    std::string got;
    BodySink sink;
    sink.onHead = [&](const Response& h) -> Status {
        events.push_back("head " + std::to_string(h.status));
        return ok();
    };
    sink.onData = [&](std::string_view c) -> Status {
        got.append(c);
        return ok();
    };
    auto r = get(server.baseUrl() + "/dl", {}, &sink);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(events, std::vector<std::string>{"head 200"});
    EXPECT_EQ(got, big);

    // An error from the sink ends the exchange and comes back unchanged.
    sink.onData = [](std::string_view) -> Status { return Error("disk full"); };
    auto stopped = get(server.baseUrl() + "/dl", {}, &sink);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), "disk full");
}

TEST_F(HttpsGet, LimitsTimeAndSizeAndFollowsRedirects) {
    server.set("/big", {200, std::string(5000, 'x')});
    GetOptions limited;
    limited.maxBodyBytes = 4096;
    auto tooBig = get(server.baseUrl() + "/big", limited);
    ASSERT_FALSE(tooBig.ok());
    EXPECT_THAT(tooBig.error().message(), HasSubstr("larger than 4096 bytes"));

    server.set("/stall", ReleaseServer::Answer::stalled());
    GetOptions quick;
    quick.timeout = std::chrono::milliseconds(300);
    auto stalled = get(server.baseUrl() + "/stall", quick);
    ASSERT_FALSE(stalled.ok());
    EXPECT_THAT(stalled.error().message(), HasSubstr("Client.Timeout exceeded"));

    server.set("/old", {302, "", "/new"});
    server.set("/new", {200, "moved"});
    auto moved = get(server.baseUrl() + "/old");
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_EQ(moved->body, "moved");
    GetOptions noFollow;
    noFollow.maxRedirects = 0;
    auto asIs = get(server.baseUrl() + "/old", noFollow);
    ASSERT_TRUE(asIs.ok());
    EXPECT_EQ(asIs->status, 302);
    EXPECT_EQ(asIs->location, "/new");
}

TEST_F(HttpsGet, AwaitableFormOnAThreadPool) {
    server.set("/v", {200, "from a coroutine"});
    boost::asio::thread_pool pool(2);
    std::promise<Result<Response>> done;
    auto caller = [&]() -> boost::asio::awaitable<void> {
        done.set_value(co_await asyncGet(server.baseUrl() + "/v", {}));
    };
    boost::asio::co_spawn(pool, caller(), boost::asio::detached);
    auto r = done.get_future().get();
    pool.join();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "from a coroutine");
}

TEST(HttpGet, PlainHttpAndRefusedConnections) {
    testutil::TempDir tmp;
    int port;
    {
        ReleaseServer plain(false, tmp.path());
        plain.set("/status", {404, "nope"});
        auto r = get(plain.baseUrl() + "/status");
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(r->body, "nope");
        port = plain.port();
    }
    auto refused = get("http://127.0.0.1:" + std::to_string(port) + "/status");
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(), HasSubstr("Get \"http://127.0.0.1:"));
    EXPECT_THAT(refused.error().message(), HasSubstr("refused"));
}

}  // namespace
}  // namespace lumitrove::http
