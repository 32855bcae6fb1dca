#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "internal/core/web/support_bundle.hpp"
#include "internal/core/web/web_api.hpp"
#include "tests/core/web/web_test_util.hpp"
#include "tests/support/env.hpp"
#include "tests/support/test_certificate.hpp"

namespace lumitrove::web {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate for 127.0.0.1, ::1 and localhost made for this run; trusted through
// SSL_CERT_FILE unless told otherwise.
struct TestCa {
    testing::TempDir dir;
    lumitrove::testing::KeyAndCertificate pems;
    std::string cert, key;
    explicit TestCa(bool trusted = true) {
        pems = lumitrove::testing::makeCertificate(
            {.commonName = "127.0.0.1", .subjectAltName = "IP:127.0.0.1,IP:::1,DNS:localhost", .ca = true, .serial = 1});
        cert = dir.write("cert.pem", pems.certPem).string();
        key = dir.write("key.pem", pems.keyPem).string();
        if (trusted) lumitrove::testing::setEnv("SSL_CERT_FILE", cert);
    }
};

struct Received {
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
};

// The support endpoint: answers each POST with the configured status, or holds it until stopped.
class SupportEndpoint {
public:
    enum class Mode { Ok, Unavailable, Hang };

    SupportEndpoint(const TestCa& ca, Mode mode, const std::string& address = "127.0.0.1")
        : mode_(mode), tls_(ssl::context::tls_server) {
        tls_.use_certificate_chain_file(ca.cert);
        tls_.use_private_key_file(ca.key, ssl::context::pem);
        tcp::endpoint ep(asio::ip::make_address(address), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~SupportEndpoint() {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
        // A blocking accept wakes only for a connection: make one.
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::string url() const { return "https://" + authority() + "/support-upload"; }
    // "127.0.0.1:port" or "[::1]:port", as a Host header names it.
    std::string authority() const {
        auto ep = acceptor_.local_endpoint();
        auto host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
        return host + ":" + std::to_string(ep.port());
    }
    std::vector<Received> received() {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket sock(io_);
            acceptor_.accept(sock, ec);
            if (ec) return;
            {
                std::lock_guard lock(mu_);
                if (stopped_) return;
            }
            ssl::stream<tcp::socket> stream(std::move(sock), tls_);
            stream.handshake(ssl::stream_base::server, ec);
            if (ec) continue;
            boost::beast::flat_buffer buf;
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            http::read(stream, buf, parser, ec);
            if (ec) continue;
            auto& req = parser.get();
            Received r{std::string(req.target()), {}, req.body()};
            for (const auto& f : req) r.headers[std::string(f.name_string())] = std::string(f.value());
            {
                std::unique_lock lock(mu_);
                received_.push_back(std::move(r));
                if (mode_ == Mode::Hang) {
                    cv_.wait(lock, [this] { return stopped_; });
                    return;
                }
            }
            http::response<http::string_body> res{
                mode_ == Mode::Ok ? http::status::ok : http::status::service_unavailable, 11};
            res.body() = mode_ == Mode::Ok ? "thanks" : "maintenance window";
            res.prepare_payload();
            http::write(stream, res, ec);
            stream.shutdown(ec);
        }
    }

    Mode mode_;
    asio::io_context io_;
    ssl::context tls_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::vector<Received> received_;
};

struct Entry {
    std::string name, content;
    int perm = 0;
    int64_t mtime = 0;
};

// Read back with an independent tar reader: names, modes, times and content must survive.
std::vector<Entry> unpack(const std::string& gz) {
    std::vector<Entry> out;
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_memory(a, gz.data(), gz.size()), ARCHIVE_OK);
    archive_entry* e;
    int r;
    // A warning is a name the C locale cannot show; the UTF-8 name is still there.
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        const char* utf8 = archive_entry_pathname_utf8(e);
        Entry en{utf8 ? utf8 : archive_entry_pathname(e), std::string(static_cast<std::size_t>(archive_entry_size(e)), '\0'),
                 static_cast<int>(archive_entry_perm(e)), static_cast<int64_t>(archive_entry_mtime(e))};
        if (!en.content.empty()) archive_read_data(a, en.content.data(), en.content.size());
        out.push_back(std::move(en));
    }
    EXPECT_EQ(r, ARCHIVE_EOF) << "the archive did not end properly: " << archive_error_string(a);
    archive_read_free(a);
    return out;
}

std::string queryDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

class SupportBundleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca = std::make_unique<TestCa>(); }
    static void TearDownTestSuite() { ca.reset(); }
    Response upload(WebDeps deps, const std::string& body) {
        return WebApi(std::move(deps)).handle(testing::makeRequest(http::verb::post, "/api/upload-support", body),
                                              Peer{});
    }
    static inline std::unique_ptr<TestCa> ca;
    testing::SettingsFixture fx{"Token = saved-token\n"};
};

TEST_F(SupportBundleTest, BundleReachesTheEndpointWholeAndCorrect) {
    SupportEndpoint endpoint(*ca, SupportEndpoint::Mode::Ok);
    std::string bigLog;
    for (int i = 0; i < 20000; ++i) bigLog += "2025/01/31 18:04:05 INFO line " + std::to_string(i) + "\n";
    fx.dir.write("logs/connector.log", bigLog);
    auto deps = fx.deps();
    deps.supportUrl = endpoint.url();
    deps.status.totalFiles = [] { return 12; };
    const std::string email = "a+b&c=d@example.org";
    auto res = upload(deps, nlohmann::json{{"email", email}, {"message", "It stops"}, {"token", "request-token"}}.dump());
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(res.body(), "{\"status\":\"success\"}\n");

    auto got = endpoint.received();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].target.starts_with("/support-upload?id="));
    EXPECT_EQ(queryDecode(got[0].target.substr(std::string("/support-upload?id=").size())), email);
    EXPECT_EQ(got[0].headers["Host"], endpoint.authority());
    EXPECT_EQ(got[0].headers["Content-Encoding"], "gzip");
    EXPECT_EQ(got[0].headers["Content-Type"], "application/x-tar");
    EXPECT_EQ(got[0].headers["Transfer-Encoding"], "chunked");
    EXPECT_EQ(got[0].headers.count("Content-Length"), 0u);

    auto entries = unpack(got[0].body);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "connector.log");
    EXPECT_EQ(entries[0].content, bigLog);
    EXPECT_EQ(entries[1].name, "data.json");
    EXPECT_EQ(entries[1].perm, 0600);
    auto data = nlohmann::json::parse(entries[1].content);
    EXPECT_EQ(data["email"], email);
    EXPECT_EQ(data["message"], "It stops");
    EXPECT_EQ(data["token"], "saved-token");
    EXPECT_EQ(data["totalFiles"], 12);
    EXPECT_EQ(entries[1].content.find('\n'), std::string::npos);

    EXPECT_TRUE(fx.plain.contains("Including 1 of 4 log files in support upload"));
    for (const char* missing : {"service-install.log", "tray.log", "launcher.log"})
        EXPECT_TRUE(fx.plain.contains("Warning: Log file not found, skipping: " + (fx.dir.path() / "logs" / missing).string()))
            << missing;
    EXPECT_TRUE(fx.plain.contains("Support data sent successfully."));
}

TEST_F(SupportBundleTest, EveryFileOfTheListIsCollectedInOrder) {
    SupportEndpoint endpoint(*ca, SupportEndpoint::Mode::Ok);
    for (const char* name : {"launcher.log", "tray.log", "service-install.log", "connector.log"})
        fx.dir.write(std::string("logs/") + name, std::string(name) + " content");
    auto deps = fx.deps();
    deps.supportUrl = endpoint.url();
    int snapshots = 0;
    deps.health = [&snapshots] {
        ++snapshots;
        return std::string(R"({"timecode":{"stalls":2}})");
    };
    ASSERT_EQ(upload(deps, R"({"email":"x@y.z","token":"t"})").result_int(), 200);
    auto entries = unpack(endpoint.received().at(0).body);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"connector.log", "service-install.log", "tray.log", "launcher.log",
                                               "data.json", "health.json"}));
    EXPECT_EQ(entries[1].content, "service-install.log content");
    EXPECT_EQ(entries.back().content, R"({"timecode":{"stalls":2}})");
    EXPECT_EQ(snapshots, 1);
}

TEST_F(SupportBundleTest, TheHostHeaderKeepsThePortAndTheBrackets) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        SupportEndpoint endpoint(*ca, SupportEndpoint::Mode::Ok, address);
        auto deps = fx.deps();
        deps.supportUrl = endpoint.url();
        ASSERT_EQ(upload(deps, R"({"email":"x@y.z","token":"t"})").result_int(), 200);
        EXPECT_EQ(endpoint.received().at(0).headers["Host"], endpoint.authority());
    }
}

TEST_F(SupportBundleTest, EndpointRefusalBecomesTheReply) {
    SupportEndpoint endpoint(*ca, SupportEndpoint::Mode::Unavailable);
    auto deps = fx.deps();
    deps.supportUrl = endpoint.url();
    auto res = upload(deps, R"({"email":"x@y.z","token":"t"})");
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(),
              "Failed to upload support data: server returned non-OK status: 503 Service Unavailable, body: "
              "maintenance window\n");
    EXPECT_TRUE(fx.plain.contains("Failed to send support data: server returned non-OK status: 503"));
}

TEST_F(SupportBundleTest, UnreachableSlowOrUntrustedEndpointsFail) {
    struct Case {
        const char* name;
        std::function<std::string()> url;
        const char* fragment;
    };
    SupportEndpoint hang(*ca, SupportEndpoint::Mode::Hang);
    // Listening where its certificate does not name it, and one whose certificate nobody trusts.
    SupportEndpoint elsewhere(*ca, SupportEndpoint::Mode::Ok, "127.0.0.2");
    TestCa stranger(false);
    SupportEndpoint untrusted(stranger, SupportEndpoint::Mode::Ok);
    auto closedPort = [] {
        asio::io_context io;
        tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        return "https://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/support-upload";
    };
    const Case cases[] = {
        {"nobody listening", closedPort, "sending request: "},
        {"never answers", [&] { return hang.url(); }, "context deadline exceeded"},
        {"plain http", [] { return std::string("http://127.0.0.1:1/support-upload"); }, "creating request: "},
        {"name mismatch", [&] { return elsewhere.url(); }, "tls: certificate verify failed"},
        {"untrusted certificate", [&] { return untrusted.url(); }, "tls: certificate verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto deps = fx.deps();
        deps.supportUrl = c.url();
        deps.supportTimeout = std::chrono::milliseconds(500);
        auto res = upload(deps, R"({"email":"x@y.z","token":"t"})");
        EXPECT_EQ(res.result_int(), 500);
        EXPECT_TRUE(res.body().starts_with("Failed to upload support data: ")) << res.body();
        EXPECT_NE(res.body().find(c.fragment), std::string::npos) << res.body();
    }
    // Neither peer ever saw a request.
    EXPECT_TRUE(elsewhere.received().empty());
    EXPECT_TRUE(untrusted.received().empty());
}

TEST_F(SupportBundleTest, AFileThatCannotBeReadFailsTheWholeUpload) {
    SupportEndpoint endpoint(*ca, SupportEndpoint::Mode::Ok);
    fx.dir.write("logs/connector.log", "fine");
    std::filesystem::create_directories(fx.dir.path() / "logs" / "tray.log");  // exists, not readable as a file
    auto deps = fx.deps();
    deps.supportUrl = endpoint.url();
    auto res = upload(deps, R"({"email":"x@y.z","token":"t"})");
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_NE(res.body().find("tray.log"), std::string::npos) << res.body();
    EXPECT_TRUE(fx.plain.contains("Error adding file to archive: "));
    EXPECT_FALSE(fx.plain.contains("Support data sent successfully."));
}

TEST(TarGzWriter, EntriesSurviveTheRoundTrip) {
    struct Case {
        std::string name;
        uint32_t mode;
        size_t size;
        int64_t mtime;
    };
    const std::vector<Case> cases = {
        {"data.json", 0600, 0, 1700000000},                 // empty content: no data blocks at all
        {"connector.log", 0644, 512, 1},                    // exactly one block, no padding
        {"tray.log", 0640, 513, 1735689600},                // one byte into a second block
        {std::string(100, 'n'), 0600, 10, 1700000000},      // the longest name ustar holds
        {std::string(101, 'l') + ".log", 0600, 10, 0},      // needs a pax "path" record
        {"Grüße.log", 0600, 3, 1700000000},                 // not ASCII: pax too
        {"before-1970.log", 0600, 4, -86400},               // ustar's octal time cannot say it
        {"big.log", 0644, 70000, 1700000000},               // spans several deflate outputs
    };
    std::string gz;
    TarGzWriter w([&](std::string_view s) {
        gz.append(s);
        return true;
    });
    std::vector<std::string> contents;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::string content(c.size, '\0');
        for (size_t k = 0; k < c.size; ++k) content[k] = static_cast<char>('a' + (k * 7 + i) % 26);
        contents.push_back(content);
        ASSERT_FALSE(w.writeHeader({c.name, c.mode, c.size, c.mtime})) << c.name;
        // In two pieces, as the bundle copies a file block by block.
        ASSERT_FALSE(w.writeData(std::string_view(content).substr(0, c.size / 2))) << c.name;
        ASSERT_FALSE(w.writeData(std::string_view(content).substr(c.size / 2))) << c.name;
    }
    ASSERT_FALSE(w.close());
    EXPECT_FALSE(w.close()) << "a second close is harmless";

    auto got = unpack(gz);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i].name, cases[i].name);
        EXPECT_EQ(got[i].perm, static_cast<int>(cases[i].mode)) << cases[i].name;
        EXPECT_EQ(got[i].mtime, cases[i].mtime) << cases[i].name;
        EXPECT_EQ(got[i].content, contents[i]) << cases[i].name;
    }
}

TEST(TarGzWriter, HeaderForSizesBeyondUstar) {
    // 8 GiB does not fit eleven octal digits: the size goes in a pax record and ustar's field is 0.
    auto h = tarHeader({"huge.log", 0644, 8ull << 30, 1700000000});
    ASSERT_EQ(h.size(), 3 * 512u);
    EXPECT_EQ(h[156], 'x');
    EXPECT_EQ(h.substr(512, 19), "19 size=8589934592\n");
    EXPECT_EQ(h[1024 + 156], '0');
    EXPECT_EQ(h.substr(1024 + 124, 12), std::string("00000000000") + '\0');
    EXPECT_EQ(h.substr(1024 + 257, 6), std::string("ustar") + '\0');

    EXPECT_EQ(tarHeader({"small.log", 0644, (8ull << 30) - 1, 0}).size(), 512u) << "the largest ustar size";
}

TEST(TarGzWriter, MisuseAndAClosedOutputAreErrors) {
    std::string gz;
    TarGzWriter w([&](std::string_view s) {
        gz.append(s);
        return true;
    });
    ASSERT_FALSE(w.writeHeader({"a.log", 0600, 4, 0}));
    auto tooLong = w.writeData("12345");
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->message(), "archive/tar: write too long");
    ASSERT_FALSE(w.writeData("123"));
    auto early = w.writeHeader({"b.log", 0600, 1, 0});
    ASSERT_TRUE(early) << "an entry one byte short of its header's size";
    EXPECT_EQ(early->message(), "archive/tar: missed writing 1 bytes");

    // The receiving side went away: every later write fails with the pipe's error.
    int calls = 0;
    TarGzWriter closed([&](std::string_view) { return ++calls < 0; });
    std::string block(256 * 1024, 'x');
    uint32_t x = 1;
    for (char& c : block) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);  // little to compress
    Status err = closed.writeHeader({"c.log", 0600, block.size(), 0});
    if (!err) err = closed.writeData(block);
    if (!err) err = closed.close();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "io: read/write on closed pipe");
}

// Without SSL_CERT_FILE the roots come from the hashed certificate folder (SSL_CERT_DIR here),
// one certificate at a time as a chain needs it.
TEST_F(SupportBundleTest, TrustFromTheHashedCertificateFolder) {
    SupportEndpoint endpoint(*ca, SupportEndpoint::Mode::Ok);
    testing::TempDir withCa, empty;
    const std::string hash = lumitrove::testing::subjectHash(ca->pems.certPem);
    ASSERT_EQ(hash.size(), 8u);
    std::filesystem::copy_file(ca->cert, withCa.path() / (hash + ".0"));
    struct Case {
        const char* name;
        std::filesystem::path dir;
        int status;
    };
    const Case cases[] = {{"the CA in the folder", withCa.path(), 200}, {"an empty folder", empty.path(), 500}};
    lumitrove::testing::unsetEnv("SSL_CERT_FILE");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lumitrove::testing::setEnv("SSL_CERT_DIR", c.dir.string());
        auto deps = fx.deps();
        deps.supportUrl = endpoint.url();
        auto res = upload(deps, R"({"email":"x@y.z","token":"t"})");
        EXPECT_EQ(res.result_int(), c.status) << res.body();
    }
    lumitrove::testing::unsetEnv("SSL_CERT_DIR");
    lumitrove::testing::setEnv("SSL_CERT_FILE", ca->cert);
    EXPECT_EQ(endpoint.received().size(), 1u);
}

TEST(HostHeader, PortAndBracketsWhereNeeded) {
    struct Case {
        const char *host, *port, *want;
    } cases[] = {
        {"logs.example.org", "443", "logs.example.org"},
        {"logs.example.org", "8443", "logs.example.org:8443"},
        {"::1", "443", "[::1]"},
        {"::1", "9000", "[::1]:9000"},
        {"127.0.0.1", "9000", "127.0.0.1:9000"},
    };
    for (const auto& c : cases) EXPECT_EQ(hostHeader(c.host, c.port), c.want) << c.host << " " << c.port;
}

TEST(QueryEscape, AsAUrlQueryValue) {
    EXPECT_EQ(queryEscape("a+b&c=d@x.org"), "a%2Bb%26c%3Dd%40x.org");
    EXPECT_EQ(queryEscape("first last~_-."), "first+last~_-.");
    EXPECT_EQ(queryEscape("ü"), "%C3%BC");
}

}  // namespace
}  // namespace lumitrove::web
