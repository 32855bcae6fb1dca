#include "internal/winservice/update_manager.hpp"

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/platform/file_ops.hpp"
#include "internal/platform/http_client.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/utf8_path.hpp"
#include "internal/winservice/update_files.hpp"
#include "internal/winservice/update_rules.hpp"

namespace lumitrove::winservice {

namespace fs = std::filesystem;

std::string connectorFileName() { return platform::programFileName("lumitrove-lor"); }

Result<VersionResponse> parseVersionResponse(std::string_view body) {
    nlohmann::json j;
    try {
        std::istringstream in{std::string(body)};
        in >> j;  // the first value; anything after it is not read
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
    VersionResponse r;
    if (!j.is_object()) {
        if (j.is_null()) return r;
        return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type updater.VersionResponse");
    }
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const auto& [k, v] : j.items()) {
        auto key = lower(k);
        if (key != "version" && key != "sha256") continue;
        if (v.is_null()) continue;
        if (!v.is_string()) {
            return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into Go struct field VersionResponse." +
                         key + " of type string");
        }
        if (key == "version") r.Version = v.get<std::string>();
        else r.SHA256 = v.get<std::string>();
    }
    return r;
}

std::string manifestJson(const std::vector<std::pair<std::string, std::string>>& files, const std::string& installDir,
                         const std::string& version, const std::vector<std::pair<std::string, std::string>>& sha256) {
    nlohmann::ordered_json m;
    m["files"] = nlohmann::ordered_json::object();
    for (const auto& [name, path] : files) m["files"][name] = path;
    m["installDir"] = installDir;
    m["serviceName"] = "LumitroveLOR";
    m["version"] = version;
    if (!sha256.empty()) {
        m["sha256"] = nlohmann::ordered_json::object();
        for (const auto& [name, hex] : sha256) m["sha256"][name] = hex;
    }
    return m.dump(2);
}

namespace {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect leads, when that is an HTTPS address; relative forms are resolved against the
// address that answered.
Result<std::string> httpsRedirectTarget(const std::string& from, const std::string& location) {
    std::string target = location;
    if (location.find("://") == std::string::npos) {
        auto base = http::parseUrl(from);
        if (!base) return base.error();
        std::string host = base->host.find(':') != std::string::npos ? "[" + base->host + "]" : base->host;
        if (location.rfind("//", 0) == 0) target = base->scheme + ":" + location;
        else if (!location.empty() && location[0] == '/') target = base->scheme + "://" + host + ":" + base->port + location;
        else return Error("redirect to \"" + location + "\" refused: not an absolute HTTPS address");
    }
    auto url = http::parseUrl(target);
    if (!url || url->scheme != "https") return Error("redirect to \"" + location + "\" refused: not HTTPS");
    return target;
}

}  // namespace

Result<http::Response> getFollowingHttpsRedirects(std::string url, http::GetOptions options, const http::BodySink* sink) {
    const int maxRedirects = options.maxRedirects;
    options.maxRedirects = 0;  // each hop is checked here before it is taken
    for (int hop = 0;; ++hop) {
        std::string location;
        http::BodySink hopSink;
        const Error redirected("redirected");
        if (sink) {
            hopSink.onHead = [&](const http::Response& head) -> Status {
                if (isRedirect(head.status) && !head.location.empty()) {
                    location = head.location;
                    return redirected;
                }
                return sink->onHead ? sink->onHead(head) : ok();
            };
            hopSink.onData = sink->onData;
        }
        auto res = http::get(url, options, sink ? &hopSink : nullptr);
        if (!sink && res && isRedirect(res->status) && !res->location.empty()) location = res->location;
        if (location.empty()) return res;
        if (hop >= maxRedirects) return Error("Get \"" + url + "\": stopped after " + std::to_string(maxRedirects) + " redirects");
        auto next = httpsRedirectTarget(url, location);
        if (!next) return next.error().wrap("Get \"" + url + "\"");
        url = *next;
    }
}

UpdateManager::UpdateManager(std::string currentVersion, fs::path installDir, std::string updateURL, fs::path updatesDir,
                             Duration timeout)
    : CurrentVersion(std::move(currentVersion)),
      InstallDir(std::move(installDir)),
      UpdateURL(std::move(updateURL)),
      updatesDir_(std::move(updatesDir)),
      timeout_(timeout) {}

Result<std::optional<UpdateInfo>> UpdateManager::CheckForUpdate() {
    http::GetOptions opts;
    opts.timeout = timeout_;
    opts.maxBodyBytes = kMaxVersionResponseBytes;
    auto res = getFollowingHttpsRedirects(UpdateURL, opts);
    if (!res) return res.error().wrap("failed to check for updates");
    if (res->status != 200) return Error("update check returned status " + std::to_string(res->status));
    auto parsed = parseVersionResponse(res->body);
    if (!parsed) return parsed.error().wrap("failed to parse version response");
    if (parsed->Version.empty()) return std::optional<UpdateInfo>();
    auto newer = isNewerVersion(parsed->Version, CurrentVersion);
    if (!newer) return newer.error().wrap("version response refused");
    if (!*newer) return std::optional<UpdateInfo>();
    if (!parsed->SHA256 || parsed->SHA256->empty()) {
        return Error("version response for " + parsed->Version + " carries no sha256 checksum");
    }
    UpdateInfo info;
    info.Version = parsed->Version;
    info.SHA256 = *parsed->SHA256;
    return std::optional<UpdateInfo>(std::move(info));
}

Result<fs::path> UpdateManager::DownloadUpdate(const UpdateInfo& info) {
    // The version becomes a folder name; only a well-formed one gets that far.
    if (auto v = parseVersion(info.Version); !v) return v.error().wrap("failed to create temp dir");
    if (auto err = platform::ensurePrivateDir(updatesDir_)) return err->wrap("failed to create temp dir");
    fs::path dir = updatesDir_ / platform::pathFromUtf8("lumitrove-update-" + info.Version);
    if (auto err = platform::createFreshPrivateDir(dir)) return err->wrap("failed to create temp dir");
    fs::path file = dir / platform::pathFromUtf8(connectorFileName());

    Sha256 sha;
    std::optional<platform::File> out;
    int status = 0;
    std::optional<Error> createError, writeError;
    http::BodySink sink;
    sink.onHead = [&](const http::Response& head) -> Status {
        status = head.status;
        if (status != 200) return Error("status");
        auto f = platform::createExclusive(file, 0600);
        if (!f) {
            createError = f.error();
            return *createError;
        }
        out.emplace(std::move(*f));
        return ok();
    };
    sink.onData = [&](std::string_view chunk) -> Status {
        sha.update(chunk);
        if (auto err = out->writeAll(chunk)) {
            writeError = *err;
            return err;
        }
        return ok();
    };
    http::GetOptions opts;
    opts.timeout = timeout_;
    opts.maxBodyBytes = downloadLimit;
    auto res = getFollowingHttpsRedirects(info.DownloadURL, opts, &sink);
    if (status == 0) {
        return (res ? Error("no response") : res.error()).wrap("failed to download update");
    }
    if (status != 200) return Error("download returned status " + std::to_string(status));
    if (createError) return createError->wrap("failed to create temp file");
    if (!res) return res.error().wrap("failed to save update");

    std::string got = sha.hex();
    std::string want = info.SHA256;
    for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!want.empty() && got != want) {
        out.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
        return Error("checksum mismatch: expected " + info.SHA256 + ", got " + got);
    }
    if (auto err = out->sync()) return err->wrap("failed to save update");
    if (auto err = out->close()) return err->wrap("failed to save update");
    lastDownload_ = {file, got};
    return dir;
}

Result<fs::path> UpdateManager::PrepareUpdateManifest(const fs::path& downloadDir, const std::string& version) {
    fs::path path = downloadDir / platform::pathFromUtf8(kManifestFileName);
    fs::path program = downloadDir / platform::pathFromUtf8(connectorFileName());
    std::string digest = lastDownload_.first == program ? lastDownload_.second : std::string();
    if (digest.empty()) {
        auto computed = sha256OfFile(program);
        if (!computed) return computed.error();
        digest = *computed;
    }
    auto text = manifestJson({{connectorFileName(), platform::pathToUtf8(program)}}, platform::pathToUtf8(InstallDir), version,
                             {{connectorFileName(), digest}});
    // The folder is private and fresh; an earlier manifest in it is ours to replace.
    if (auto err = platform::removeFile(path)) return *err;
    auto out = platform::createExclusive(path, 0600);
    if (!out) return out.error();
    if (auto err = out->writeAll(text)) return *err;
    if (auto err = out->sync()) return *err;
    if (auto err = out->close()) return *err;
    return path;
}

}  // namespace lumitrove::winservice
