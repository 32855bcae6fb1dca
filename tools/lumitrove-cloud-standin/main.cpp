// lumitrove-cloud-standin: a small, faithful stand-in for the Lumitrove cloud on loopback, for
// tests and the demo. It serves the connector endpoint and the time server over TLS WebSocket,
// prints what it receives as JSON lines and takes orders on standard input.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "certificates.hpp"
#include "internal/core/cloud/codec.hpp"
#include "internal/core/cloud/media_catalogue.hpp"
#include "internal/core/cloud/ws_connection.hpp"
#include "internal/platform/utf8_path.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace lumitrove::cloud;
using standin::CertificateFiles;
using standin::ensureCertificates;
namespace platform = lumitrove::platform;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const char* kUsage = R"(usage: lumitrove-cloud-standin --state DIR [options]

A stand-in for the Lumitrove cloud on loopback: a TLS WebSocket server with the connector
endpoint (/connector/, checks the "Auth" header) and the time server (/ws).

On first run it creates a certificate authority and a server certificate (localhost,
127.0.0.1, ::1) in DIR; point the connector at the CA with SSL_CERT_FILE=DIR/ca.pem.

Options:
  --state DIR          folder for the certificates (required)
  --port N             port on 127.0.0.1 (default 0: any free port; the port is printed)
  --token TEXT         token the connector must send as "Auth: Bearer TEXT" (default "test-token")
  --clock wall|monotonic
                       the time server's clock: nanoseconds since the Unix epoch (default), or
                       this machine's monotonic clock (lets a test on the same machine predict
                       the skew the connector measures)
  --clock-offset-ms N  added to the time server's clock (default 0)
  --stamp              add "rx_ns" to every "message" and "file" line: this machine's monotonic
                       clock in nanoseconds when the message's last byte was read (for latency
                       benchmarks on the same machine)
  --commands FILE      read the commands below from FILE as lines are appended to it, instead of
                       from standard input (for a caller that cannot hand over a pipe, such as a
                       Windows program under Wine starting this one)
  --help               this text

Standard output: one JSON object a line, "event" naming it:
  {"event":"ca","path":...}            the CA file for SSL_CERT_FILE
  {"event":"listening","port":N}       ready
  {"event":"rejected","status":401}    a connector with a wrong token
  {"event":"connected","path":...}     a WebSocket session began
  {"event":"message","type":1,...}     a message from the connector, its fields by wire key;
                                       "cch" messages carry "signatureValid"
  {"event":"file","type":2,"bytes":N,"hash":H}   a streamed file: message size (type byte included)
                                                 and the media hash of its content
  {"event":"disconnected","code":C,"error":...}  a connector session ended

Commands on standard input, one a line (sent to every connector session):
  req HASH             ask for the file with this media hash
  dis REASON SECONDS   tell the connector to stay away for SECONDS
  close CODE           close the sessions with this close code
  drop                 cut the TCP connections without a close frame
  raw HEX              send these bytes as one binary message
  text TEXT            send a text message
  oversize BYTES       send one binary message of BYTES bytes (a message type byte, then filler)
  token TEXT           from now on expect this token (sessions already open stay)
  stall SECONDS        stop reading the connector sessions for SECONDS (no pongs either)
  vanish SECONDS       for SECONDS read and write nothing on any session, hold new connections
                       before their handshake, and let the time server stay silent: a cloud
                       that is gone without closing its connections
  time off|on          the time server reads requests but stops answering, or answers again
  quit                 exit

Commands that misbehave print {"event":"fault","fault":...} when they take effect, so a script
can line them up with what the connector did.
)";

struct Config {
    std::filesystem::path state;
    unsigned short port = 0;
    std::string token = "test-token";
    bool monotonic = false;
    int64_t offsetMs = 0;
    bool stamp = false;
    std::filesystem::path commands;
};

void emit(const json& j) {
    std::cout << j.dump() << std::endl;
}

std::string hexOf(const unsigned char* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// The word the cloud appends to the announced hashes before it checks their signature.
constexpr std::string_view kCloudProductWord = "lumitrove";

// The certificate's public key as DER SubjectPublicKeyInfo, in standard padded Base64.
std::string publicKeyBase64(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    int len = key ? i2d_PUBKEY(key, nullptr) : -1;
    if (len <= 0) throw std::runtime_error("cannot encode the certificate's public key");
    std::vector<unsigned char> der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_PUBKEY(key, &p);
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// HMAC-SHA256 of message keyed with the key's bytes, as lower-case hex.
std::string hmacSha256Hex(std::string_view key, std::string_view message) {
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t n = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, sizeof md, &n))
        return "";
    return hexOf(md, n);
}

using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

using Clock = std::chrono::steady_clock;

// The misbehaviours in force, shared by every session on the one io thread.
struct Faults {
    Clock::time_point stallUntil{};   // connector sessions do not read
    Clock::time_point vanishUntil{};  // nothing is read, written or accepted
    bool timeSilent = false;

    bool vanished() const { return Clock::now() < vanishUntil; }
    bool stalled() const { return Clock::now() < stallUntil || vanished(); }
};

// Polls rather than waking on the end of a fault: the stand-in is a test tool, a tenth of a second
// late is of no matter, and a fault can be extended while it is in force.
asio::awaitable<void> waitWhile(const Faults& faults, bool (Faults::*active)() const) {
    while ((faults.*active)()) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(kTuple);
    }
}

// One connector session; writes are queued so only one is in flight.
struct Peer : std::enable_shared_from_this<Peer> {
    Peer(WsStream s, const Faults& f) : ws(std::move(s)), faults(f) {}
    WsStream ws;
    const Faults& faults;
    std::deque<std::pair<bool, std::string>> out;  // (binary, bytes)
    bool writing = false;

    void send(bool binary, std::string bytes) {
        out.emplace_back(binary, std::move(bytes));
        if (!writing) asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
    }
    static asio::awaitable<void> drain(std::shared_ptr<Peer> self) {
        self->writing = true;
        while (!self->out.empty()) {
            auto [binary, bytes] = std::move(self->out.front());
            self->out.pop_front();
            co_await waitWhile(self->faults, &Faults::vanished);
            self->ws.binary(binary);
            auto [ec, n] = co_await self->ws.async_write(asio::buffer(bytes), kTuple);
            if (ec) break;
        }
        self->out.clear();
        self->writing = false;
    }
};

class Server {
public:
    Server(asio::io_context& io, Config cfg, const CertificateFiles& files)
        : io_(io), cfg_(std::move(cfg)), tls_(ssl::context::tls_server), acceptor_(io) {
        tls_.use_certificate_chain_file(platform::pathToUtf8(files.serverCert));
        tls_.use_private_key_file(platform::pathToUtf8(files.serverKey), ssl::context::pem);
        // The cloud's own idea of the signing key, derived here apart from the connector's code so a
        // fault there shows as an invalid signature.
        std::FILE* f = std::fopen(files.serverCert.c_str(), "rb");
        X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) std::fclose(f);
        if (!cert) throw std::runtime_error("cannot read " + platform::pathToUtf8(files.serverCert));
        signingKey_ = publicKeyBase64(cert);
        X509_free(cert);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), cfg_.port);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
            if (ec) co_return;
            asio::co_spawn(io_, session(std::move(sock)), asio::detached);
        }
    }

    void command(const std::string& line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "req" || cmd == "dis") {
            ClientMessage m;
            m.MsgType = cmd;
            if (cmd == "req") {
                in >> m.Hash;
            } else {
                in >> m.Command >> m.Position;
            }
            auto b = frame(1, marshal(m));
            broadcast(true, std::string(b.begin(), b.end()));
        } else if (cmd == "raw") {
            std::string hex, bytes;
            while (in >> hex) {
                for (size_t i = 0; i + 1 < hex.size(); i += 2)
                    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            broadcast(true, bytes);
        } else if (cmd == "text") {
            std::string rest;
            std::getline(in, rest);
            broadcast(false, rest);
        } else if (cmd == "close") {
            int code = 1000;
            in >> code;
            for (auto& w : peers_)
                if (auto p = w.lock())
                    p->ws.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                                      [p](beast::error_code) {});
        } else if (cmd == "drop") {
            for (auto& w : peers_)
                if (auto p = w.lock()) {
                    beast::error_code ec;
                    beast::get_lowest_layer(p->ws).socket().close(ec);
                }
        } else if (cmd == "oversize") {
            size_t n = 0;
            in >> n;
            std::string bytes(std::max<size_t>(n, 1), 'x');
            bytes[0] = 1;
            broadcast(true, bytes);
            fault("oversize", static_cast<double>(n));
        } else if (cmd == "token") {
            in >> cfg_.token;
            fault("token", 0);
        } else if (cmd == "stall" || cmd == "vanish") {
            double seconds = 0;
            in >> seconds;
            auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            (cmd == "stall" ? faults_.stallUntil : faults_.vanishUntil) = until;
            fault(cmd, seconds);
        } else if (cmd == "time") {
            std::string state;
            in >> state;
            faults_.timeSilent = state == "off";
            fault("time " + state, 0);
        } else if (cmd == "quit") {
            std::exit(0);
        } else if (!cmd.empty()) {
            emit({{"event", "error"}, {"error", "unknown command " + cmd}});
        }
    }

private:
    void fault(const std::string& what, double seconds) {
        json j{{"event", "fault"}, {"fault", what}};
        if (seconds != 0) j["seconds"] = seconds;
        emit(j);
    }

    void broadcast(bool binary, const std::string& bytes) {
        peers_.remove_if([](auto& w) { return w.expired(); });
        for (auto& w : peers_)
            if (auto p = w.lock()) p->send(binary, bytes);
    }

    int64_t serverClockNs() const {
        auto since = cfg_.monotonic ? std::chrono::steady_clock::now().time_since_epoch()
                                    : std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() + cfg_.offsetMs * 1'000'000;
    }

    asio::awaitable<void> session(tcp::socket sock) {
        co_await waitWhile(faults_, &Faults::vanished);
        boost::system::error_code nec;
        sock.set_option(tcp::no_delay(true), nec);  // time-server replies must not wait for delayed ACKs
        ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), tls_);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
        if (hec) co_return;
        beast::flat_buffer buf;
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 << 20);  // a support bundle carries the logs
        auto [rec, rn] = co_await http::async_read(stream, buf, parser, kTuple);
        if (rec) co_return;
        http::request<http::string_body> req = parser.release();
        beast::get_lowest_layer(stream).expires_never();
        std::string target(req.target());
        bool connector = target.starts_with("/connector");
        if (req.method() == http::verb::post && (target == "/support-upload" || target.starts_with("/support-upload?"))) {
            // The page's support bundle, taken whole and answered as the support service does.
            emit({{"event", "support-upload"}, {"bytes", req.body().size()}});
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.body() = "ok\n";
            res.prepare_payload();
            co_await http::async_write(stream, res, kTuple);
            co_return;
        }
        if (!websocket::is_upgrade(req) || (!connector && target != "/ws")) {
            http::response<http::string_body> res{http::status::not_found, req.version()};
            res.body() = "not found\n";
            res.prepare_payload();
            co_await http::async_write(stream, res, kTuple);
            co_return;
        }
        if (connector && std::string(req["Auth"]) != "Bearer " + cfg_.token) {
            http::response<http::string_body> res{http::status::unauthorized, req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "invalid token";
            res.prepare_payload();
            co_await http::async_write(stream, res, kTuple);
            emit({{"event", "rejected"}, {"status", 401}, {"path", target}});
            beast::error_code ec;
            beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
            co_return;
        }
        auto peer = std::make_shared<Peer>(WsStream(std::move(stream)), faults_);
        peer->ws.read_message_max(0);  // files are streamed and hashed, never held whole
        auto [aec] = co_await peer->ws.async_accept(req, kTuple);
        if (aec) co_return;
        emit({{"event", "connected"}, {"path", target}});
        if (connector) {
            peers_.push_back(peer);
            co_await connectorLoop(peer);
        } else {
            co_await timeLoop(peer);
        }
    }

    asio::awaitable<void> timeLoop(std::shared_ptr<Peer> peer) {
        beast::flat_buffer buf;
        for (;;) {
            buf.clear();
            auto [ec, n] = co_await peer->ws.async_read(buf, kTuple);
            if (ec) co_return;
            if (faults_.timeSilent || faults_.vanished()) continue;
            int64_t now = serverClockNs();
            auto data = buf.cdata();
            WsClientMessage q;
            UnmarshalMsg(q, ByteView(static_cast<const uint8_t*>(data.data()), data.size()));
            auto b = marshal(WsServerMessage{q.SendTime, now});
            peer->send(true, std::string(b.begin(), b.end()));
        }
    }

    asio::awaitable<void> connectorLoop(std::shared_ptr<Peer> peer) {
        std::vector<unsigned char> chunk(64 * 1024);
        for (;;) {
            int type = -1;
            size_t total = 0;
            std::string small;
            std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
            do {
                co_await waitWhile(faults_, &Faults::stalled);
                auto [ec, n] = co_await peer->ws.async_read_some(asio::buffer(chunk), kTuple);
                if (ec) {
                    json j{{"event", "disconnected"}, {"error", ec.message()}};
                    if (ec == websocket::error::closed) j["code"] = peer->ws.reason().code;
                    emit(j);
                    co_return;
                }
                size_t start = 0;
                if (type < 0 && n > 0) {
                    type = chunk[0];
                    start = 1;
                }
                total += n;
                if (type == 2) {
                    EVP_DigestUpdate(md.get(), chunk.data() + start, n - start);
                } else if (small.size() < (1 << 20)) {
                    small.append(reinterpret_cast<const char*>(chunk.data()) + start, n - start);
                }
            } while (!peer->ws.is_message_done());
            const auto received = std::chrono::steady_clock::now();
            json j;
            if (peer->ws.got_text()) {
                j = {{"event", "text"}, {"bytes", total}};
            } else if (type == 2) {
                unsigned char d[EVP_MAX_MD_SIZE];
                unsigned int len = 0;
                EVP_DigestFinal_ex(md.get(), d, &len);
                j = {{"event", "file"}, {"type", 2}, {"bytes", total}, {"hash", hexOf(d, len).substr(0, 24)}};
            } else if (type == 1) {
                j = describe(small);
            } else {
                j = {{"event", "message"}, {"type", type}, {"bytes", total}};
            }
            if (cfg_.stamp)
                j["rx_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(received.time_since_epoch()).count();
            emit(j);
        }
    }

    json describe(const std::string& payload) const {
        ClientMessage m;
        auto res = UnmarshalMsg(m, ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
        json j{{"event", "message"}, {"type", 1}};
        if (res.error) j["decodeError"] = res.error->message();
        if (m.Hashes) j["shas"] = *m.Hashes;
        forEachScalarField(
            m,
            [&](const char* k, const std::string& v) {
                if (!v.empty()) j[k] = v;
            },
            [&](const char* k, double v) {
                if (v != 0) j[k] = v;
            });
        if (m.MsgType == "cch") {
            std::string joined;
            if (m.Hashes)
                for (const auto& h : *m.Hashes) joined += h;
            joined += kCloudProductWord;
            j["signatureValid"] = hmacSha256Hex(signingKey_, joined) == m.Signature;
        }
        return j;
    }

    asio::io_context& io_;
    Config cfg_;
    ssl::context tls_;
    tcp::acceptor acceptor_;
    std::string signingKey_;
    Faults faults_;
    std::list<std::weak_ptr<Peer>> peers_;
};

int usageError(const std::string& msg) {
    std::cerr << "lumitrove-cloud-standin: " << msg << "\n\n" << kUsage;
    return 2;
}

// Reads the file's lines as they are appended, until "quit"; a line still being written waits for
// its newline. The file need not exist yet.
void followCommands(const std::filesystem::path& file, const std::function<void(std::string)>& command) {
    std::string pending;
    std::ifstream in;
    char buf[4096];
    for (;;) {
        if (!in.is_open()) in.open(file, std::ios::binary);
        if (in.is_open()) {
            in.clear();
            in.read(buf, sizeof buf);
            pending.append(buf, static_cast<size_t>(in.gcount()));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                std::string line = pending.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                command(line);
                if (line == "quit") return;  // the server is going away: nothing more to hand it
            }
            if (in.gcount() > 0) continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--help" || a == "-h") {
                std::cout << kUsage;
                return 0;
            } else if (a == "--state") {
                cfg.state = value();
            } else if (a == "--port") {
                cfg.port = static_cast<unsigned short>(std::stoi(value()));
            } else if (a == "--token") {
                cfg.token = value();
            } else if (a == "--clock") {
                std::string c = value();
                if (c != "wall" && c != "monotonic") return usageError("--clock is wall or monotonic");
                cfg.monotonic = c == "monotonic";
            } else if (a == "--clock-offset-ms") {
                cfg.offsetMs = std::stoll(value());
            } else if (a == "--stamp") {
                cfg.stamp = true;
            } else if (a == "--commands") {
                cfg.commands = value();
            } else {
                return usageError("unknown option " + a);
            }
        } catch (const std::exception& e) {
            return usageError(e.what());
        }
    }
    if (cfg.state.empty()) return usageError("--state is required");

    try {
        auto files = ensureCertificates(cfg.state);
        emit({{"event", "ca"}, {"path", platform::pathToUtf8(std::filesystem::absolute(files.caCert))}});
        std::cerr << "SSL_CERT_FILE=" << platform::pathToUtf8(std::filesystem::absolute(files.caCert)) << "\n";
        asio::io_context io;
        Server server(io, cfg, files);
        asio::co_spawn(io, server.acceptLoop(), asio::detached);
        emit({{"event", "listening"}, {"port", server.port()}});
        auto command = [&](std::string line) { asio::post(io, [&server, line] { server.command(line); }); };
        std::thread input([&] {
            if (!cfg.commands.empty()) {
                followCommands(cfg.commands, command);
                return;
            }
            std::string line;
            // Without input (the demo) the stand-in keeps serving until it is signalled.
            while (std::getline(std::cin, line)) command(line);
        });
        input.detach();
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "lumitrove-cloud-standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
