#pragma once
// Asks the release service for the newest connector, downloads it with its checksum checked in
// the same pass, and writes the manifest that hands it to the update applier.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/platform/http_client.hpp"

namespace lumitrove::winservice {

struct VersionResponse {
    std::string Version;
    std::optional<std::string> SHA256;
};
// The first JSON value of the body; member names match without regard to case.
Result<VersionResponse> parseVersionResponse(std::string_view body);

struct UpdateInfo {
    std::string Version;
    std::string DownloadURL;
    std::string SHA256;
    std::string ReleaseNotes;
};

// The manifest's JSON text: "files", "installDir", "serviceName", "version", indented by two, and
// "sha256" (file name to digest) when digests are given.
std::string manifestJson(const std::vector<std::pair<std::string, std::string>>& files, const std::string& installDir,
                         const std::string& version,
                         const std::vector<std::pair<std::string, std::string>>& sha256 = {});

inline constexpr const char* kManifestFileName = "lumitrove-update-manifest.json";
// Larger answers are cut off while they stream in.
inline constexpr uint64_t kMaxVersionResponseBytes = 64 * 1024;
inline constexpr uint64_t kMaxDownloadBytes = 512ull * 1024 * 1024;

// A GET that follows up to options.maxRedirects redirects itself, refusing any that leads to a
// non-HTTPS address.
Result<http::Response> getFollowingHttpsRedirects(std::string url, http::GetOptions options,
                                                  const http::BodySink* sink = nullptr);

class UpdateManager {
public:
    // updatesDir: the service's private folder (only its own user may enter it) that holds one
    // fresh folder per download.
    UpdateManager(std::string currentVersion, std::filesystem::path installDir, std::string updateURL,
                  std::filesystem::path updatesDir, Duration timeout = std::chrono::seconds(30));

    // None when the offered version is not newer. A newer version without a published SHA-256 is
    // an error: an unchecked download is never installed; so is an offer that is not a version.
    Result<std::optional<UpdateInfo>> CheckForUpdate();
    // The folder holding the downloaded connector: <updatesDir>/lumitrove-update-<version>, made
    // fresh, the file created exclusively.
    Result<std::filesystem::path> DownloadUpdate(const UpdateInfo& info);
    // Writes the manifest, with the download's SHA-256, into the download's own folder.
    Result<std::filesystem::path> PrepareUpdateManifest(const std::filesystem::path& downloadDir, const std::string& version);

    std::string CurrentVersion;
    std::filesystem::path InstallDir;
    std::string UpdateURL;
    uint64_t downloadLimit = kMaxDownloadBytes;  // checked while the body streams in

private:
    std::filesystem::path updatesDir_;
    Duration timeout_;
    std::pair<std::filesystem::path, std::string> lastDownload_;  // the file and its digest
};

// The connector's file name inside the install folder and in the download folder.
std::string connectorFileName();

}  // namespace lumitrove::winservice
