#pragma once
// Asks the release service for the newest connector, downloads it with its checksum checked in
// the same pass, and writes the manifest that hands it to the update applier.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/error.hpp"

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

// The manifest's JSON text: "files", "installDir", "serviceName", "version", indented by two.
std::string manifestJson(const std::vector<std::pair<std::string, std::string>>& files, const std::string& installDir,
                         const std::string& version);

class UpdateManager {
public:
    UpdateManager(std::string currentVersion, std::filesystem::path installDir, std::string updateURL,
                  std::filesystem::path tempDir, Duration timeout = std::chrono::seconds(30));

    // None when the offered version is not newer. A newer version without a published SHA-256 is
    // an error: an unchecked download is never installed.
    Result<std::optional<UpdateInfo>> CheckForUpdate();
    // The folder holding the downloaded connector.
    Result<std::filesystem::path> DownloadUpdate(const UpdateInfo& info);
    Result<std::filesystem::path> PrepareUpdateManifest(const std::filesystem::path& downloadDir, const std::string& version);

    std::string CurrentVersion;
    std::filesystem::path InstallDir;
    std::string UpdateURL;

private:
    std::filesystem::path tempDir_;
    Duration timeout_;
};

// The connector's file name inside the install folder and in the download folder.
std::string connectorFileName();

}  // namespace lumitrove::winservice
