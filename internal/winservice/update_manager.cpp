#include "internal/winservice/update_manager.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/platform/http_client.hpp"
#include "internal/platform/process.hpp"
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
                         const std::string& version) {
    nlohmann::ordered_json m;
    m["files"] = nlohmann::ordered_json::object();
    for (const auto& [name, path] : files) m["files"][name] = path;
    m["installDir"] = installDir;
    m["serviceName"] = "LumitroveLOR";
    m["version"] = version;
    return m.dump(2);
}

UpdateManager::UpdateManager(std::string currentVersion, fs::path installDir, std::string updateURL, fs::path tempDir,
                             Duration timeout)
    : CurrentVersion(std::move(currentVersion)),
      InstallDir(std::move(installDir)),
      UpdateURL(std::move(updateURL)),
      tempDir_(std::move(tempDir)),
      timeout_(timeout) {}

Result<std::optional<UpdateInfo>> UpdateManager::CheckForUpdate() {
    http::GetOptions opts;
    opts.timeout = timeout_;
    auto res = http::get(UpdateURL, opts);
    if (!res) return res.error().wrap("failed to check for updates");
    if (res->status != 200) return Error("update check returned status " + std::to_string(res->status));
    auto parsed = parseVersionResponse(res->body);
    if (!parsed) return parsed.error().wrap("failed to parse version response");
    if (!isNewerVersion(parsed->Version, CurrentVersion)) return std::optional<UpdateInfo>();
    if (!parsed->SHA256 || parsed->SHA256->empty()) {
        return Error("version response for " + parsed->Version + " carries no sha256 checksum");
    }
    UpdateInfo info;
    info.Version = parsed->Version;
    info.SHA256 = *parsed->SHA256;
    return std::optional<UpdateInfo>(std::move(info));
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string hex(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

}  // namespace

Result<fs::path> UpdateManager::DownloadUpdate(const UpdateInfo& info) {
    fs::path dir = tempDir_ / ("lumitrove-update-" + info.Version);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("mkdir " + dir.string() + ": " + ec.message()).wrap("failed to create temp dir");
    ::chmod(dir.c_str(), 0755);
    fs::path file = dir / connectorFileName();

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    Fd out;
    int status = 0;
    std::optional<Error> createError, writeError;

    http::BodySink sink;
    sink.onHead = [&](const http::Response& head) -> Status {
        status = head.status;
        if (status != 200) return Error("status");
        out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out.fd < 0) {
            createError = errnoError(errno, "open", file.string());
            return *createError;
        }
        return ok();
    };
    sink.onData = [&](std::string_view chunk) -> Status {
        EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
        while (!chunk.empty()) {
            ssize_t n = ::write(out.fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeError = errnoError(errno, "write", file.string());
                return *writeError;
            }
            chunk.remove_prefix(static_cast<size_t>(n));
        }
        return ok();
    };
    http::GetOptions opts;
    opts.timeout = timeout_;
    auto res = http::get(info.DownloadURL, opts, &sink);
    if (status == 0) {
        return (res ? Error("no response") : res.error()).wrap("failed to download update");
    }
    if (status != 200) return Error("download returned status " + std::to_string(status));
    if (createError) return createError->wrap("failed to create temp file");
    if (!res) return res.error().wrap("failed to save update");

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &len);
    std::string got = hex(digest, len);
    if (!info.SHA256.empty() && got != info.SHA256) {
        out.close();
        fs::remove_all(dir, ec);
        return Error("checksum mismatch: expected " + info.SHA256 + ", got " + got);
    }
    if (::close(out.fd) != 0) {
        out.fd = -1;
        return errnoError(errno, "close", file.string()).wrap("failed to save update");
    }
    out.fd = -1;
    return dir;
}

Result<fs::path> UpdateManager::PrepareUpdateManifest(const fs::path& downloadDir, const std::string& version) {
    fs::path path = tempDir_ / "lumitrove-update-manifest.json";
    auto text = manifestJson({{connectorFileName(), (downloadDir / connectorFileName()).string()}}, InstallDir.string(), version);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errnoError(errno, "open", path.string());
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::close(fd);
            return errnoError(e, "write", path.string());
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return errnoError(errno, "close", path.string());
    return path;
}

}  // namespace lumitrove::winservice
