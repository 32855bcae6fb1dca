#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/core/web/embedded_files.hpp"
#include "internal/core/web/web_api.hpp"
#include "tests/core/web/web_test_util.hpp"

namespace lumitrove::web {
namespace {

using testing::makeRequest;
using testing::SettingsFixture;
using V = http::verb;

Peer loopbackPeer() { return Peer{boost::asio::ip::make_address("127.0.0.1"), 5000, boost::asio::ip::make_address("127.0.0.1")}; }

struct RouteCase {
    const char* name;
    V method;
    const char* target;
    const char* body;
    int status;
    const char* reply;  // exact body, or "" to skip
};

class WebApiTest : public ::testing::Test {
protected:
    SettingsFixture fx;
    Response call(const Request& req, Peer peer = loopbackPeer()) { return WebApi(fx.deps()).handle(req, peer); }
};

TEST_F(WebApiTest, RoutesMethodsAndRefusals) {
    const RouteCase cases[] = {
        {"save-token by GET", V::get, "/api/save-token", "", 405, "Method Not Allowed\n"},
        {"status by POST", V::post, "/api/status", "{}", 405, "Method Not Allowed\n"},
        {"get-logs by DELETE", V::delete_, "/api/get-logs", "", 405, "Method Not Allowed\n"},
        {"networks by PUT", V::put, "/api/get-networks", "", 405, "Method Not Allowed\n"},
        {"upload by GET", V::get, "/api/upload-support", "", 405, "Method Not Allowed\n"},
        {"health by POST", V::post, "/api/health", "{}", 405, "Method Not Allowed\n"},
        {"health without a model", V::get, "/api/health", "", 503, "Health not available\n"},
        {"empty token", V::post, "/api/save-token", R"({"token": ""})", 400, "Invalid token length\n"},
        {"missing token", V::post, "/api/save-token", R"({"other": "x"})", 400, "Invalid token length\n"},
        {"null body", V::post, "/api/save-token", "null", 400, "Invalid token length\n"},
        {"not JSON", V::post, "/api/save-token", "token=abc", 400, "Bad Request\n"},
        {"empty body", V::post, "/api/save-token", "", 400, "Bad Request\n"},
        {"token not text", V::post, "/api/save-token", R"({"token": 42})", 400, "Bad Request\n"},
        {"body is a list", V::post, "/api/save-token", R"(["abc"])", 400, "Bad Request\n"},
        {"empty interface", V::post, "/api/save-network", R"({"interface": ""})", 400, "Invalid interface length\n"},
        {"interface not JSON", V::post, "/api/save-network", "{", 400, "Bad Request\n"},
        {"lower-case level", V::post, "/api/log-level", R"({"logLevel": "debug"})", 400, "Invalid log level\n"},
        {"empty level", V::post, "/api/log-level", R"({})", 400, "Invalid log level\n"},
        {"level not JSON", V::post, "/api/log-level", "DEBUG", 400, "Bad Request\n"},
        {"upload without token", V::post, "/api/upload-support", R"({"email": ""})", 400, "Invalid token length\n"},
        {"upload without email", V::post, "/api/upload-support", R"({"token": "t"})", 400, "Invalid email\n"},
        {"unknown api path", V::get, "/api/nothing", "", 404, "404 page not found\n"},
        {"api path with suffix", V::get, "/api/status/x", "", 404, "404 page not found\n"},
        {"unknown asset", V::get, "/assets/missing.js", "", 404, "404 page not found\n"},
        {"assets folder", V::get, "/assets/", "", 404, "404 page not found\n"},
        {"manifest", V::get, "/manifest.json", "", 404, "404 page not found\n"},
        {"bad escape", V::get, "/api/%zz", "", 400, "Bad Request\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = call(makeRequest(c.method, c.target, c.body));
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.reply);
        if (c.status >= 400) {
            EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
        }
    }
    // Nothing refused may have reached the settings file.
    EXPECT_FALSE(std::filesystem::exists(fx.settings.path()) && testing::readFile(fx.settings.path()).find("Token") != std::string::npos);
    EXPECT_TRUE(fx.plain.contains("Error decoding save-token request: "));
    EXPECT_TRUE(fx.plain.contains("Error decoding save-network request: "));
    EXPECT_TRUE(fx.plain.contains("Error decoding log-level request: "));
}

TEST_F(WebApiTest, EveryRequestIsLoggedWithPeerMethodAndPath) {
    call(makeRequest(V::get, "/api/status?x=1"));
    EXPECT_TRUE(fx.capture->contains("DEBUG Connector web request Remote Address=127.0.0.1:5000 Method=GET Path=/api/status "));
    Peer v6{boost::asio::ip::make_address("::1"), 6000, boost::asio::ip::make_address("::1")};
    auto req = makeRequest(V::get, "/whatever");
    req.set(http::field::host, "[::1]:8089");
    call(req, v6);
    EXPECT_TRUE(fx.capture->contains("Remote Address=[::1]:6000 Method=GET Path=/whatever "));
}

TEST_F(WebApiTest, SaveTokenStoresItReconnectsOnceAndNeverLogsIt) {
    const std::string token = "tok-9f8e7d6c5b4a";
    auto res = call(makeRequest(V::post, "/api/save-token", R"({"token": ")" + token + R"("})"));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "{\"status\":\"success\"}\n");
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(fx.settings.get("Token"), token);
    EXPECT_NE(testing::readFile(fx.settings.path()).find("Token = " + token), std::string::npos);
    EXPECT_EQ(*fx.reconnects, 1);

    // The same token again changes nothing, so no reconnect.
    call(makeRequest(V::post, "/api/save-token", R"({"token": ")" + token + R"("})"));
    EXPECT_EQ(*fx.reconnects, 1);

    for (const auto& line : fx.capture->lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    for (const auto& line : *fx.plain.lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(WebApiTest, TokenThatCannotBeStoredIsReportedNotSucceeded) {
    auto res = call(makeRequest(V::post, "/api/save-token", R"({"token": "a\nInterface = evil"})"));
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(fx.settings.get("Token"), "");
    EXPECT_EQ(fx.settings.get("Interface"), "");
}

TEST_F(WebApiTest, KeysMatchWithoutRegardToCase) {
    EXPECT_EQ(call(makeRequest(V::post, "/api/save-token", R"({"TOKEN": "abc"})")).result_int(), 200);
    EXPECT_EQ(fx.settings.get("Token"), "abc");
}

TEST_F(WebApiTest, SaveNetworkDefaultAndNamedInterface) {
    EXPECT_EQ(call(makeRequest(V::post, "/api/save-network", R"({"interface": "eth0"})")).result_int(), 200);
    EXPECT_EQ(fx.settings.get("Interface"), "eth0");
    EXPECT_TRUE(fx.plain.contains("Interface saved: eth0"));
    EXPECT_EQ(call(makeRequest(V::post, "/api/save-network", R"({"interface": "Default"})")).result_int(), 200);
    EXPECT_EQ(fx.settings.get("Interface"), "Default");
    auto text = testing::readFile(fx.settings.path());
    EXPECT_EQ(text.find("eth0"), std::string::npos) << text;
}

TEST_F(WebApiTest, LogLevelIsStoredAndApplied) {
    int applied = 0;
    fx.settings.onLogLevelChanged([&] { ++applied; });
    EXPECT_EQ(call(makeRequest(V::post, "/api/log-level", R"({"logLevel": "DEBUG"})")).result_int(), 200);
    EXPECT_EQ(fx.settings.get("LogLevel"), "DEBUG");
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(fx.plain.contains("Log level changed to: DEBUG"));
}

TEST_F(WebApiTest, StatusOnFreshInstall) {
    auto res = call(makeRequest(V::get, "/api/status"));
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(),
              R"({"connected":false,"message":"","connectorType":"LOR","connectorVersion":"1.3.3","queuedFiles":0,"totalFiles":0})"
              "\n");
}

TEST_F(WebApiTest, StatusReadsTheSourcesAndTheSettings) {
    fx.settings.install({{"Token", "abc"}, {"Interface", "eth1"}});
    struct Case {
        PlatformType platform;
        std::string sequence, show, expectType, expectFile;
    };
    const Case cases[] = {
        {PlatformType::LOR, "Jingle.loredit", "Evening", "LOR", "Jingle.loredit"},
        {PlatformType::LOR, "", "Evening", "LOR", "Evening"},
        {PlatformType::FPP, "x", "y", "FPP", "fpp-song.mp3"},
        {PlatformType::XSchedule, "x", "y", "xSchedule", "osc.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(platformName(c.platform)));
        auto deps = fx.deps(c.platform);
        deps.status.connected = [] { return true; };
        deps.status.queuedFiles = [] { return 3; };
        deps.status.totalFiles = [] { return 10; };
        deps.status.logLevel = [] { return std::string("WARN"); };
        deps.status.lorCurrentSequence = [&] { return c.sequence; };
        deps.status.lorCurrentShow = [&] { return c.show; };
        deps.status.fppCurrentSong = [] { return std::string("fpp-song.mp3"); };
        deps.status.oscCurrentFile = [] { return std::string("osc.mp3"); };
        auto j = nlohmann::json::parse(WebApi(deps).handle(makeRequest(V::get, "/api/status"), loopbackPeer()).body());
        EXPECT_EQ(j["connected"], true);
        EXPECT_EQ(j["token"], "abc");
        EXPECT_EQ(j["netInterface"], "eth1");
        EXPECT_EQ(j["logLevel"], "WARN");
        EXPECT_EQ(j["connectorType"], c.expectType);
        EXPECT_EQ(j["queuedFiles"], 3);
        EXPECT_EQ(j["totalFiles"], 10);
        EXPECT_EQ(j["currentFile"], c.expectFile);
        EXPECT_FALSE(j.contains("email"));
    }
}

TEST_F(WebApiTest, SafeForms) {
    fx.settings.install({{"Token", "secret-token"}});
    struct Case {
        const char* name;
        V method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        bool json;
        int status;
    };
    const Case cases[] = {
        {"foreign host", V::get, "/api/status", {{"Host", "evil.example:8089"}}, true, 403},
        {"foreign host on the page", V::get, "/", {{"Host", "rebind.example"}}, true, 403},
        {"no host", V::get, "/api/status", {{"Host", ""}}, true, 403},
        {"loopback address host", V::get, "/api/status", {{"Host", "127.0.0.1:8089"}}, true, 200},
        {"localhost without port", V::get, "/api/status", {{"Host", "LOCALHOST"}}, true, 200},
        {"foreign origin", V::post, "/api/save-token", {{"Origin", "http://evil.example"}}, true, 403},
        {"other port origin", V::post, "/api/save-token", {{"Origin", "http://localhost:3000"}}, true, 403},
        {"own origin", V::post, "/api/save-token", {{"Origin", "http://localhost:8089"}}, true, 200},
        {"cross-site fetch", V::post, "/api/save-token", {{"Sec-Fetch-Site", "cross-site"}}, true, 403},
        {"cross-site read", V::get, "/api/status", {{"Sec-Fetch-Site", "cross-site"}}, true, 403},
        {"cross-site health read", V::get, "/api/health", {{"Sec-Fetch-Site", "cross-site"}}, true, 403},
        {"foreign host health read", V::get, "/api/health", {{"Host", "rebind.example:8089"}}, true, 403},
        {"foreign origin health read", V::get, "/api/health", {{"Origin", "http://evil.example"}}, true, 403},
        {"same-origin fetch", V::post, "/api/save-token", {{"Sec-Fetch-Site", "same-origin"}}, true, 200},
        {"form post", V::post, "/api/save-token", {{"Content-Type", "application/x-www-form-urlencoded"}}, false, 415},
        {"text post", V::post, "/api/save-token", {{"Content-Type", "text/plain"}}, false, 415},
        {"no content type", V::post, "/api/log-level", {}, false, 415},
        {"json with charset", V::post, "/api/save-token", {{"Content-Type", "application/json; charset=utf-8"}}, false, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = makeRequest(c.method, c.target, R"({"token": "new-token"})", {}, c.json);
        for (const auto& [k, v] : c.headers) req.set(k, v);
        EXPECT_EQ(call(req).result_int(), c.status);
    }
}

TEST_F(WebApiTest, HealthIsTheModelsJsonAndLeavesStatusAsItWas) {
    fx.settings.install({{"Token", "secret-token"}});
    auto deps = fx.deps();
    int taken = 0;
    deps.health = [&taken] {
        ++taken;
        return std::string(R"({"warnings":["The cloud link is down"]})");
    };
    WebApi api(deps);
    auto res = api.handle(makeRequest(V::get, "/api/health"), loopbackPeer());
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(nlohmann::json::parse(res.body())["warnings"][0], "The cloud link is down");
    EXPECT_EQ(taken, 1);
    // The status answer is the same with or without the health model beside it.
    EXPECT_EQ(api.handle(makeRequest(V::get, "/api/status"), loopbackPeer()).body(),
              call(makeRequest(V::get, "/api/status")).body());
}

TEST_F(WebApiTest, TokenIsWithheldFromOtherMachines) {
    fx.settings.install({{"Token", "secret-token"}});
    Peer remote{boost::asio::ip::make_address("192.168.1.20"), 4000, boost::asio::ip::make_address("192.168.1.5")};
    auto req = makeRequest(V::get, "/api/status");
    req.set(http::field::host, "192.168.1.5:8089");  // the address the server was reached on
    auto res = call(req, remote);
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body().find("secret-token"), std::string::npos);
    req.set(http::field::host, "192.168.1.6:8089");
    EXPECT_EQ(call(req, remote).result_int(), 403);
}

// Another user's program (another Windows session) reaches the page over loopback too; the token
// is this user's account secret.
TEST_F(WebApiTest, TokenIsWithheldFromCallersInOtherSessions) {
    fx.settings.install({{"Token", "secret-token"}});
    struct Case {
        const char* name;
        std::optional<uint32_t> callerSession;
        bool token;
    } cases[] = {
        {"same session", 3u, true},
        {"another session", 1u, false},
        {"session unknown", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto deps = fx.deps();
        deps.session = 3;
        std::optional<Peer> asked;
        deps.callerSession = [&](const Peer& p) {
            asked = p;
            return c.callerSession;
        };
        Peer caller = loopbackPeer();
        caller.localPort = 8089;
        auto body = WebApi(deps).handle(makeRequest(V::get, "/api/status"), caller).body();
        EXPECT_EQ(body.find("secret-token") != std::string::npos, c.token) << body;
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->remotePort, 5000);
        EXPECT_EQ(asked->localPort, 8089);
    }
}

TEST_F(WebApiTest, LogsAreTheLastLinesOfThePlatformsFile) {
    EXPECT_EQ(call(makeRequest(V::get, "/api/get-logs")).body(), "Failed to read log file\n");
    std::string text;
    for (int i = 1; i <= 10; ++i) text += "line " + std::to_string(i) + (i < 10 ? "\n" : "");
    fx.dir.write("logs/connector.log", text);
    auto res = call(makeRequest(V::get, "/api/get-logs"));
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(nlohmann::json::parse(res.body())["logs"], text);

    fx.dir.write("appdata/lumitrove/logs/app.log", "osc log");
    EXPECT_EQ(nlohmann::json::parse(WebApi(fx.deps(PlatformType::XSchedule))
                                        .handle(makeRequest(V::get, "/api/get-logs"), loopbackPeer())
                                        .body())["logs"],
              "osc log");
}

TEST(NetworksJson, UpNonLoopbackInterfacesWithTheirFirstIPv4) {
    using platform::NetworkInterface;
    std::vector<NetworkInterface> none = {
        {"lo", 1, true, true, {{"127.0.0.1", 8, true}}},
        {"eth6", 2, true, false, {{"fe80::1", 64, false}}},
        {"eth9", 3, false, false, {{"10.0.0.9", 24, true}}},
    };
    EXPECT_EQ(networksJson(none), "null");
    EXPECT_EQ(networksJson({}), "null");
    std::vector<NetworkInterface> some = {
        {"eth0", 2, true, false, {{"fe80::1", 64, false}, {"192.168.1.5", 24, true}, {"10.1.1.1", 8, true}}},
        {"lo", 1, true, true, {{"127.0.0.1", 8, true}}},
        {"wlan0", 3, true, false, {{"::ffff:10.0.0.7", 96, false}}},
    };
    EXPECT_EQ(networksJson(some), R"([{"name":"eth0","ip":"192.168.1.5"},{"name":"wlan0","ip":"10.0.0.7"}])");
}

TEST_F(WebApiTest, NetworksRouteAndItsFailure) {
    auto deps = fx.deps();
    deps.listInterfaces = [] { return Result<std::vector<platform::NetworkInterface>>(Error("netlink down")); };
    auto res = WebApi(deps).handle(makeRequest(V::get, "/api/get-networks"), loopbackPeer());
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "Failed to retrieve network interfaces\n");
    EXPECT_TRUE(fx.plain.contains("Error retrieving interfaces: netlink down"));
    deps.listInterfaces = [] { return Result<std::vector<platform::NetworkInterface>>(std::vector<platform::NetworkInterface>{}); };
    EXPECT_EQ(WebApi(deps).handle(makeRequest(V::get, "/api/get-networks"), loopbackPeer()).body(), "null\n");
}

TEST_F(WebApiTest, PageAndAssetsComeFromTheEmbeddedBuild) {
    auto index = findEmbeddedFile("index.html");
    ASSERT_NE(index, nullptr);
    for (const char* path : {"/", "/settings", "/deep/page/route", "/assets"}) {
        SCOPED_TRACE(path);
        auto res = call(makeRequest(V::get, path));
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res[http::field::content_type], "text/html");
        EXPECT_NE(res.body().find("<title>Lumitrove Plugin Config</title>"), std::string::npos);
    }
    auto icon = call(makeRequest(V::get, "/favicon.ico"));
    EXPECT_EQ(icon.result_int(), 200);
    EXPECT_EQ(icon[http::field::content_type], "image/x-icon");

    int scripts = 0, sheets = 0, fonts = 0;
    for (const auto& f : embeddedFiles()) {
        if (!f.name.starts_with("assets/")) continue;
        auto res = call(makeRequest(V::get, "/" + std::string(f.name)));
        EXPECT_EQ(res.result_int(), 200) << f.name;
        EXPECT_EQ(res.body().size(), f.data.size()) << f.name;
        scripts += f.name.ends_with(".js");
        sheets += f.name.ends_with(".css");
        fonts += f.name.ends_with(".woff2");
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(sheets, 1);
    EXPECT_EQ(fonts, 2);
}

}  // namespace
}  // namespace lumitrove::web
