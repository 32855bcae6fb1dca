#include "internal/core/web/support_bundle.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/tls_trust.hpp"
#include "internal/platform/tls_verify.hpp"
#include "internal/core/runtime/ip_address.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove::web {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kCopyBlock = 64 * 1024;
constexpr std::size_t kMaxReplyBody = 1024 * 1024;

struct Url {
    std::string host;
    std::string port = "443";
    std::string target = "/";
};

Result<Url> parseHttpsUrl(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return Error("unsupported protocol scheme in \"" + url + "\"");
    std::string rest = url.substr(scheme.size());
    auto slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    Url u;
    if (slash != std::string::npos) u.target = rest.substr(slash);
    if (u.target.front() == '?') u.target = "/" + u.target;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return Error("invalid host in \"" + url + "\"");
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
    } else {
        auto colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) u.port = authority.substr(colon + 1);
    }
    if (u.host.empty()) return Error("no host in \"" + url + "\"");
    return u;
}

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Sends the request head, then every chunk the archive task produces, then reads the reply.
asio::awaitable<Status> postArchive(ssl::stream<tcp::socket>& stream, const Url& url, const std::string& target,
                                    Channel& chunks, Status& archiveResult, bool& archiveDone) {
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(url.host, url.port, tok);
    if (rec) co_return Error("dial tcp: lookup " + url.host + ": " + rec.message());
    auto [cec, ep] = co_await asio::async_connect(stream.next_layer(), results, tok);
    if (cec) co_return Error("dial tcp " + url.host + ":" + url.port + ": " + cec.message());
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tok);
    if (hec) co_return Error("tls: " + hec.message());

    http::request<http::empty_body> req{http::verb::post, target, 11};
    req.set(http::field::host, hostHeader(url.host, url.port));
    req.set(http::field::user_agent, "lumitrove-connector");
    req.set(http::field::content_encoding, "gzip");
    req.set(http::field::content_type, "application/x-tar");
    req.chunked(true);
    http::request_serializer<http::empty_body> sr{req};
    auto [wec, wn] = co_await http::async_write_header(stream, sr, tok);
    if (wec) co_return Error(wec.message());

    for (;;) {
        auto [ec, chunk] = co_await chunks.async_receive(tok);
        if (ec) co_return Error(ec.message());
        if (chunk.empty()) break;  // the archive task's end marker
        auto [cwec, cwn] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), tok);
        if (cwec) co_return Error(cwec.message());
    }
    archiveDone = true;
    if (archiveResult) co_return *archiveResult;
    auto [lec, ln] = co_await asio::async_write(stream, http::make_chunk_last(), tok);
    if (lec) co_return Error(lec.message());

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBody);
    auto [ruec, rn] = co_await http::async_read(stream, buffer, parser, tok);
    if (ruec) co_return Error(ruec.message());
    auto& res = parser.get();
    if (res.result() != http::status::ok) {
        co_return Error("server returned non-OK status: " + std::to_string(res.result_int()) + " " +
                        std::string(res.reason()) + ", body: " + res.body());
    }
    co_return ok();
}

}  // namespace

std::string hostHeader(std::string_view host, std::string_view port) {
    std::string out = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    if (port != "443") out += ":" + std::string(port);
    return out;
}

std::string queryEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Status addFileToTar(TarGzWriter& a, const std::filesystem::path& path, const PlainSink& plain) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) {
        if (plain) plain("Warning: Log file not found, skipping: " + platform::pathToUtf8(path));
        return ok();
    }
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) return Error("opening file " + platform::pathToUtf8(path) + ": " + (ec ? ec.message() : "permission denied"));
    auto size = std::filesystem::file_size(path, ec);
    std::filesystem::file_time_type mtime{};
    if (!ec) mtime = std::filesystem::last_write_time(path, ec);
    if (ec) return Error("stat file " + platform::pathToUtf8(path) + ": " + ec.message());

    TarEntry entry{platform::pathToUtf8(path.filename()),
                   static_cast<uint32_t>(st.permissions() & std::filesystem::perms::mask), size,
                   static_cast<int64_t>(std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(mtime)))};
    if (auto err = a.writeHeader(entry)) return err->wrap("writing tar header for " + platform::pathToUtf8(path));

    // Exactly the size noted in the header: a log that grows meanwhile adds nothing more.
    std::string block(kCopyBlock, '\0');
    std::uintmax_t left = size;
    while (left > 0) {
        auto want = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, block.size()));
        in.read(block.data(), want);
        if (in.gcount() != want) return Error("writing file " + platform::pathToUtf8(path) + " to tar: EOF");
        if (auto err = a.writeData(std::string_view(block.data(), static_cast<size_t>(want))))
            return err->wrap("writing file " + platform::pathToUtf8(path) + " to tar");
        left -= static_cast<std::uintmax_t>(want);
    }
    return ok();
}

Status addJSONToTar(TarGzWriter& a, std::string_view json, const std::string& name) {
    TarEntry entry{name, 0600, json.size(),
                   static_cast<int64_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()))};
    if (auto err = a.writeHeader(entry)) return err->wrap("writing tar header for " + name);
    if (auto err = a.writeData(json)) return err->wrap("writing JSON data to tar");
    return ok();
}

Status writeSupportArchive(const std::vector<std::filesystem::path>& files, std::string_view json,
                           const std::function<bool(std::string_view)>& out, const PlainSink& plain,
                           std::string_view healthJson) {
    TarGzWriter a(out);
    Status result;
    int existing = 0;
    for (const auto& f : files) {
        std::error_code ec;
        if (std::filesystem::exists(f, ec)) ++existing;
        if (auto err = addFileToTar(a, f, plain)) {
            if (plain) plain("Error adding file to archive: " + err->message());
            result = err;
            break;
        }
    }
    if (!result) {
        if (plain)
            plain("Including " + std::to_string(existing) + " of " + std::to_string(files.size()) +
                  " log files in support upload");
        result = addJSONToTar(a, json, "data.json");
    }
    if (!result && !healthJson.empty()) result = addJSONToTar(a, healthJson, "health.json");
    // Closing writes the tar end marker and the gzip trailer; after a failure the body is abandoned.
    if (!result)
        if (auto err = a.close()) result = err->wrap("closing archive");
    return result;
}

Status sendCompressedData(const std::string& endpoint, const std::string& id,
                          const std::vector<std::filesystem::path>& files, const std::string& json,
                          const PlainSink& plain, std::chrono::nanoseconds timeout,
                          const std::string& healthJson) {
    auto url = parseHttpsUrl(endpoint);
    if (!url) return url.error().wrap("creating request");
    std::string target = url->target + (url->target.find('?') == std::string::npos ? "?" : "&") + "id=" + queryEscape(id);

    ssl::context tls(ssl::context::tls_client);
    // Without a trust store no certificate verifies, so the handshake below fails and says so.
    (void)platform::useSystemTrust(tls);
    tls.set_verify_mode(ssl::verify_peer);
    asio::io_context io;
    ssl::stream<tcp::socket> stream(io, tls);
    if (!parseIPAddress(url->host)) SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str());  // SNI takes names only
    stream.set_verify_callback(platform::peerVerification(url->host));

    // The archive task writes into the channel, the request reads from it: the only link between them.
    Channel chunks(io, 4);
    auto work = asio::make_work_guard(io);
    Status archiveResult;
    bool archiveDone = false;
    std::thread archiver([&] {
        auto out = [&](std::string_view piece) {
            try {
                chunks.async_send(boost::system::error_code{}, std::string(piece), asio::use_future).get();
                return true;
            } catch (...) {
                return false;
            }
        };
        archiveResult = writeSupportArchive(files, json, out, plain, healthJson);
        try {
            chunks.async_send(boost::system::error_code{}, std::string(), asio::use_future).get();
        } catch (...) {
        }
        asio::post(io, [&work] { work.reset(); });
    });

    bool timedOut = false;
    asio::steady_timer deadline(io, timeout);
    deadline.async_wait([&](boost::system::error_code tec) {
        if (tec) return;
        timedOut = true;
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        chunks.cancel();
        chunks.close();
    });

    Status result;
    asio::co_spawn(io, postArchive(stream, *url, target, chunks, archiveResult, archiveDone),
                   [&](std::exception_ptr e, Status r) {
                       result = e ? Status(Error("unexpected failure")) : r;
                       deadline.cancel();
                       // Unblocks the archive task when the request ended before the archive did.
                       chunks.cancel();
                       chunks.close();
                   });
    io.run();
    archiver.join();

    if (timedOut)
        return Error("Post \"" + endpoint + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)")
            .wrap("sending request");
    if (result) {
        if (result->message().starts_with("server returned non-OK status")) return result;
        if (archiveDone && archiveResult) return archiveResult->wrap("sending request");
        return Error("Post \"" + endpoint + "\": " + result->message()).wrap("sending request");
    }
    return ok();
}

}  // namespace lumitrove::web
