#include "internal/core/web/web_api.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/core/cloud/endpoints.hpp"
#include "internal/core/runtime/logging_setup.hpp"
#include "internal/core/runtime/task.hpp"
#include "internal/core/runtime/version.hpp"
#include "internal/core/web/embedded_files.hpp"
#include "internal/core/web/request_guard.hpp"
#include "internal/core/web/support_bundle.hpp"
#include "internal/core/web/tail.hpp"
#include "internal/platform/process_info.hpp"
#include "internal/platform/system.hpp"

namespace lumitrove::web {

namespace {

constexpr std::size_t kLogLines = 100;
constexpr const char* kNotFound = "404 page not found";

std::string callText(const std::function<std::string()>& fn) { return fn ? fn() : std::string(); }

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Decodes a JSON object body into the named text fields. Keys match exactly or, failing that,
// without regard to case; other keys are ignored and a missing key reads as empty text.
Result<std::map<std::string, std::string>> decodeFields(const std::string& body,
                                                        std::initializer_list<const char*> names) {
    std::map<std::string, std::string> out;
    for (auto* n : names) out[n];
    nlohmann::json doc;
    try {
        if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Error("EOF");
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
    if (doc.is_null()) return out;
    if (!doc.is_object()) return Error(std::string("json: cannot unmarshal ") + doc.type_name() + " into request object");
    for (auto* name : names) {
        const nlohmann::json* value = nullptr;
        if (auto it = doc.find(name); it != doc.end()) {
            value = &*it;
        } else {
            for (auto& [key, v] : doc.items())
                if (equalsNoCase(key, name)) {
                    value = &v;
                    break;
                }
        }
        if (!value || value->is_null()) continue;
        if (!value->is_string())
            return Error(std::string("json: cannot unmarshal ") + value->type_name() + " into field " + name +
                         " of type string");
        out[name] = value->get<std::string>();
    }
    return out;
}

// The request path without its query, percent-decoded; nothing when the escapes are malformed.
std::optional<std::string> requestPath(std::string_view target) {
    auto q = target.find('?');
    if (q != std::string_view::npos) target = target.substr(0, q);
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 2 >= target.size() || !std::isxdigit(static_cast<unsigned char>(target[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(target[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(target.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

bool isLoopback(const boost::asio::ip::address& a) {
    if (a.is_loopback()) return true;
    return a.is_v6() && a.to_v6().is_v4_mapped() &&
           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

template <class Name>
std::optional<std::string_view> header(const Request& req, Name name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    auto v = it->value();
    return std::string_view(v.data(), v.size());
}

// The first IPv4 address of an interface, taking IPv4-mapped IPv6 addresses as IPv4.
std::optional<std::string> firstIPv4(const platform::NetworkInterface& itf) {
    for (const auto& a : itf.addresses) {
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(a.address, ec);
        if (ec) continue;
        if (addr.is_v4()) return addr.to_string();
        if (addr.to_v6().is_v4_mapped())
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string();
    }
    return std::nullopt;
}

// A status reply carries the token only to a caller on this machine and, where the host can tell
// the caller's session, only to one in ours: another user's program must not read this user's
// account secret.
bool tokenVisible(bool loopbackCaller, std::optional<uint32_t> callerSession, uint32_t ownSession) {
    return loopbackCaller && (!callerSession || *callerSession == ownSession);
}

const std::map<std::string, bool, std::less<>>& apiPostRoutes() {
    // path -> whether the route takes a POST body
    static const std::map<std::string, bool, std::less<>> routes = {
        {"/api/save-token", true},   {"/api/save-network", true}, {"/api/log-level", true},
        {"/api/get-logs", false},    {"/api/status", false},      {"/api/upload-support", true},
        {"/api/get-networks", false}, {"/api/health", false},
    };
    return routes;
}

}  // namespace

WebDeps defaultWebDeps(Settings& settings, Logger log, PlatformType platform) {
    WebDeps d;
    d.callerSession = [](const Peer& peer) {
        using boost::asio::ip::tcp;
        return platform::tcpPeerSession(tcp::endpoint(peer.local, peer.localPort),
                                        tcp::endpoint(peer.remote, peer.remotePort));
    };
    d.session = platform::currentSession();
    d.settings = &settings;
    d.log = std::move(log);
    d.platform = platform;
    d.logDir = logDirectory();
    d.localAppData = platform::localAppDataDir();
    d.supportUrl = cloud::supportUploadUrl();
    return d;
}

std::string formatRemoteAddress(const Peer& peer) {
    auto a = peer.remote;
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(peer.remotePort);
    return a.to_string() + ":" + std::to_string(peer.remotePort);
}

std::filesystem::path logFileForPlatform(const WebDeps& deps) {
    switch (deps.platform) {
        case PlatformType::XSchedule:
            return deps.localAppData.value_or(std::filesystem::path()) / u8"lumitrove" / u8"logs" / u8"app.log";
        case PlatformType::LOR: return deps.logDir / u8"connector.log";
        default: return std::filesystem::path(u8"/home/fpp/media/logs/lumitrove-connector.log");
    }
}

std::vector<std::filesystem::path> supportFilesForPlatform(const WebDeps& deps) {
    if (deps.platform == PlatformType::LOR) {
        // The service writes service-install.log; that is the name collected for it.
        return {deps.logDir / u8"connector.log", deps.logDir / u8"service-install.log", deps.logDir / u8"tray.log",
                deps.logDir / u8"launcher.log"};
    }
    return {logFileForPlatform(deps)};
}

std::string networksJson(const std::vector<platform::NetworkInterface>& interfaces) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& itf : interfaces) {
        if (!itf.up || itf.loopback) continue;
        auto ip = firstIPv4(itf);
        if (!ip) continue;
        list.push_back({{"name", itf.name}, {"ip", *ip}});
    }
    if (list.empty()) return "null";
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response textReply(const Request& req, http::status status, std::string_view message) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(message) + "\n";
    res.prepare_payload();
    return res;
}

Response jsonReply(const Request& req, std::string body) {
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body) + "\n";
    res.prepare_payload();
    return res;
}

Response successReply(const Request& req) { return jsonReply(req, R"({"status":"success"})"); }

WebApi::WebApi(WebDeps deps) : deps_(std::move(deps)) {}

void WebApi::plain(std::string_view line) const {
    if (deps_.plain) deps_.plain(line);
}

Response WebApi::handle(const Request& req, const Peer& peer) const {
    auto path = requestPath(req.target());
    deps_.log.debug("Connector web request", "Remote Address", formatRemoteAddress(peer), "Method",
                    std::string(req.method_string()), "Path", path ? *path : std::string(req.target()));
    if (!path) return textReply(req, http::status::bad_request, "Bad Request");

    auto host = header(req, http::field::host).value_or("");
    if (!hostAllowed(host, peer.local)) return textReply(req, http::status::forbidden, "Forbidden");

    if (path->starts_with("/api/")) {
        if (crossSiteReason(host, header(req, http::field::origin), header(req, std::string_view("Sec-Fetch-Site"))))
            return textReply(req, http::status::forbidden, "Forbidden");
        auto route = apiPostRoutes().find(*path);
        if (route == apiPostRoutes().end()) return textReply(req, http::status::not_found, kNotFound);
        // A page elsewhere can post forms and plain text without asking; only JSON needs its consent.
        if (route->second && req.method() == http::verb::post &&
            !isJsonContentType(header(req, http::field::content_type).value_or("")))
            return textReply(req, http::status::unsupported_media_type, "Content-Type must be application/json");
        const auto& p = route->first;
        if (p == "/api/save-token") return saveTokenHandler(req);
        if (p == "/api/save-network") return saveNetworkHandler(req);
        if (p == "/api/log-level") return logLevelHandler(req);
        if (p == "/api/get-logs") return getLogsHandler(req);
        if (p == "/api/status") return statusHandler(req, peer);
        if (p == "/api/upload-support") return uploadSupportHandler(req);
        if (p == "/api/health") return healthHandler(req);
        return getNetworksHandler(req);
    }
    return staticFile(req, *path);
}

Response WebApi::staticFile(const Request& req, std::string_view path) const {
    auto serve = [&](std::string_view name, std::string_view type, std::string_view cache) -> Response {
        const auto* f = findEmbeddedFile(name);
        if (!f) return textReply(req, http::status::not_found, kNotFound);
        Response res{http::status::ok, req.version()};
        res.set(http::field::content_type, type.empty() ? contentTypeFor(name) : type);
        res.set(http::field::cache_control, cache);
        res.body().assign(reinterpret_cast<const char*>(f->data.data()), f->data.size());
        res.prepare_payload();
        return res;
    };
    if (path.starts_with("/assets/")) {
        auto name = path.substr(std::string_view("/").size());
        if (name.ends_with("/")) return textReply(req, http::status::not_found, kNotFound);
        // Asset names carry a content hash, so browsers may keep them.
        return serve(name, "", "public, max-age=31536000, immutable");
    }
    if (path == "/favicon.ico") return serve("favicon.ico", "image/x-icon", "public, max-age=86400");
    if (path == "/manifest.json") return serve("manifest.json", "application/manifest+json", "no-cache");
    if (path.starts_with("/api/")) return textReply(req, http::status::not_found, kNotFound);
    return serve("index.html", "text/html", "no-cache");
}

StatusData WebApi::getStatusData() const {
    StatusData s;
    const auto& src = deps_.status;
    s.Connected = src.connected ? src.connected() : false;
    auto [token, netInterface] = deps_.settings->get2("Token", "Interface");
    s.Token = std::move(token);
    s.NetInterface = std::move(netInterface);
    s.LogLevel = callText(src.logLevel);
    s.ConnectorType = std::string(platformName(deps_.platform));
    s.ConnectorVersion = std::string(kProductVersion);
    s.QueuedFiles = src.queuedFiles ? src.queuedFiles() : 0;
    s.TotalFiles = src.totalFiles ? src.totalFiles() : 0;
    switch (deps_.platform) {
        case PlatformType::LOR:
            s.CurrentFile = callText(src.lorCurrentSequence);
            if (s.CurrentFile.empty()) s.CurrentFile = callText(src.lorCurrentShow);
            break;
        case PlatformType::XSchedule: s.CurrentFile = callText(src.oscCurrentFile); break;
        default: s.CurrentFile = callText(src.fppCurrentSong); break;
    }
    return s;
}

Response WebApi::saveTokenHandler(const Request& req) const {
    if (req.method() != http::verb::post) return textReply(req, http::status::method_not_allowed, "Method Not Allowed");
    auto body = decodeFields(req.body(), {"token"});
    if (!body) {
        plain("Error decoding save-token request: " + body.error().message());
        return textReply(req, http::status::bad_request, "Bad Request");
    }
    const auto& token = body->at("token");
    if (token.empty()) return textReply(req, http::status::bad_request, "Invalid token length");
    if (auto err = deps_.settings->updateConfig("Token", token)) {
        plain("Error saving token: " + err->message());
        return textReply(req, http::status::internal_server_error, "Internal error");
    }
    plain("Token saved to config file");
    deps_.settings->processConfigFileUpdates();
    return successReply(req);
}

Response WebApi::saveNetworkHandler(const Request& req) const {
    if (req.method() != http::verb::post) return textReply(req, http::status::method_not_allowed, "Method Not Allowed");
    auto body = decodeFields(req.body(), {"interface"});
    if (!body) {
        plain("Error decoding save-network request: " + body.error().message());
        return textReply(req, http::status::bad_request, "Bad Request");
    }
    const auto& value = body->at("interface");
    if (value.empty()) return textReply(req, http::status::bad_request, "Invalid interface length");
    if (value == "Default") {
        if (auto err = deps_.settings->deleteConfigKey("Interface")) {
            plain("Error saving save-network request: " + err->message());
            return textReply(req, http::status::internal_server_error, "Internal error");
        }
    }
    if (auto err = deps_.settings->updateConfig("Interface", value)) {
        plain("Error saving save-network request: " + err->message());
        return textReply(req, http::status::internal_server_error, "Internal error");
    }
    plain("Interface saved: " + value);
    deps_.settings->processConfigFileUpdates();
    return successReply(req);
}

Response WebApi::logLevelHandler(const Request& req) const {
    if (req.method() != http::verb::post) return textReply(req, http::status::method_not_allowed, "Method Not Allowed");
    auto body = decodeFields(req.body(), {"logLevel"});
    if (!body) {
        plain("Error decoding log-level request: " + body.error().message());
        return textReply(req, http::status::bad_request, "Bad Request");
    }
    const auto& level = body->at("logLevel");
    if (level != "DEBUG" && level != "INFO" && level != "WARN" && level != "ERROR")
        return textReply(req, http::status::bad_request, "Invalid log level");
    if (auto err = deps_.settings->updateConfig("LogLevel", level)) {
        plain("Error saving log level: " + err->message());
        return textReply(req, http::status::internal_server_error, "Internal error");
    }
    plain("Log level changed to: " + level);
    deps_.settings->processConfigFileUpdates();
    return successReply(req);
}

Response WebApi::getLogsHandler(const Request& req) const {
    if (req.method() != http::verb::get) return textReply(req, http::status::method_not_allowed, "Method Not Allowed");
    auto lines = tailLogFile(logFileForPlatform(deps_), kLogLines);
    if (!lines) return textReply(req, http::status::internal_server_error, "Failed to read log file");
    std::string text;
    for (std::size_t i = 0; i < lines->size(); ++i) {
        if (i) text += '\n';
        text += (*lines)[i];
    }
    nlohmann::ordered_json j;
    j["logs"] = std::move(text);
    return jsonReply(req, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response WebApi::statusHandler(const Request& req, const Peer& peer) const {
    if (req.method() != http::verb::get) return textReply(req, http::status::method_not_allowed, "Method Not Allowed");
    auto s = getStatusData();
    // The token is an account secret: only this machine's user may read it back.
    const bool loopback = isLoopback(peer.remote);
    if (!tokenVisible(loopback, loopback && deps_.callerSession ? deps_.callerSession(peer) : std::nullopt,
                      deps_.session))
        s.Token.clear();
    return jsonReply(req, encodeStatus(s));
}

Response WebApi::healthHandler(const Request& req) const {
    if (req.method() != http::verb::get) return textReply(req, http::status::method_not_allowed, "Method Not Allowed");
    if (!deps_.health) return textReply(req, http::status::service_unavailable, "Health not available");
    return jsonReply(req, deps_.health());
}

Response WebApi::getNetworksHandler(const Request& req) const {
    if (req.method() != http::verb::get) return textReply(req, http::status::method_not_allowed, "Method Not Allowed");
    auto list = deps_.listInterfaces ? deps_.listInterfaces() : platform::listInterfaces();
    if (!list) {
        plain("Error retrieving interfaces: " + list.error().message());
        return textReply(req, http::status::internal_server_error, "Failed to retrieve network interfaces");
    }
    return jsonReply(req, networksJson(*list));
}

Response WebApi::uploadSupportHandler(const Request& req) const {
    try {
        if (req.method() != http::verb::post)
            return textReply(req, http::status::method_not_allowed, "Method Not Allowed");
        auto body = decodeFields(req.body(), {"email", "message", "token"});
        if (!body) {
            plain(body.error().message());
            return textReply(req, http::status::bad_request, "Bad Request");
        }
        if (body->at("token").empty()) return textReply(req, http::status::bad_request, "Invalid token length");
        const auto& email = body->at("email");
        if (email.empty()) return textReply(req, http::status::bad_request, "Invalid email");

        auto files = supportFilesForPlatform(deps_);
        auto status = getStatusData();
        status.Message = body->at("message");
        status.Email = email;
        auto json = encodeStatus(status);
        // Taken now, so the bundle shows the show as it was when the user asked for help.
        std::string health = deps_.health ? deps_.health() : std::string();
        auto sink = [this](std::string_view line) { plain(line); };
        if (auto err = sendCompressedData(deps_.supportUrl, email, files, json, sink, deps_.supportTimeout, health)) {
            plain("Failed to send support data: " + err->message());
            return textReply(req, http::status::internal_server_error, "Failed to upload support data: " + err->message());
        }
        plain("Support data sent successfully.");
        return successReply(req);
    } catch (...) {
        plain("PANIC in uploadSupportHandler: " + describeException(std::current_exception()));
        return textReply(req, http::status::internal_server_error, "Internal server error");
    }
}

}  // namespace lumitrove::web
