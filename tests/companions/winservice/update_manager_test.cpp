#include "internal/winservice/update_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/platform/file_ops.hpp"
#include "tests/companions/release_server.hpp"
#include "tests/companions/test_util.hpp"

namespace lumitrove::winservice {
namespace {

using testutil::sha256Hex;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ReleaseServer;


class UpdateManagerTest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    ReleaseServer server{true, tmp.path()};
    fs::path updates = tmp / "updates";
    std::string versionUrl = server.baseUrl() + "/connectorapi/release/version";
    std::string downloadUrl = server.baseUrl() + "/connectorapi/release/download/windows/amd64/exe";
    UpdateManager manager{"1.3.3", "/opt/Lumitrove/LOR", versionUrl, updates};

    void SetUp() override {
        testutil::setEnv("SSL_CERT_FILE", server.caFile().string());
    }
    void TearDown() override { testutil::unsetEnv("SSL_CERT_FILE"); }
    UpdateInfo offer(std::string version, std::string sha) {
        UpdateInfo i;
        i.Version = std::move(version);
        i.SHA256 = std::move(sha);
        i.DownloadURL = downloadUrl;
        return i;
    }
};

TEST_F(UpdateManagerTest, CheckReadsTheVersionDocument) {
    struct Case {
        int status;
        std::string body;
        std::string error;  // empty: success
        std::string version;  // empty: no update
    } cases[] = {
        {200, R"({"version":"1.3.3","sha256":"ab"})", "", ""},
        {200, R"({"version":"1.10.0","sha256":"ab"} trailing)", "", "1.10.0"},
        {200, R"({"VERSION":"1.4.0","Sha256":"cd"})", "", "1.4.0"},
        {200, R"({"other":1})", "", ""},
        {200, R"({"version":"1.2.0"})", "", ""},
        {200, R"({"version":"1.3.3-beta","sha256":"ab"})", "", ""},
        {200, R"({"version":"../../1.4.0","sha256":"ab"})", "version response refused: offered: version \"../../1.4.0\"", ""},
        {200, R"({"version":"v2.0.0","sha256":"ab"})", "version response refused: offered: version \"v2.0.0\"", ""},
        {200, R"({"version":"1.4.0"})", "version response for 1.4.0 carries no sha256 checksum", ""},
        {200, R"({"version":"1.4.0","pad":")" + std::string(70000, ' ') + R"("})", "failed to check for updates: ", ""},
        {200, "<html>oops</html>", "failed to parse version response: ", ""},
        {503, "busy", "update check returned status 503", ""},
    };
    for (const auto& c : cases) {
        server.set("/connectorapi/release/version", {c.status, c.body});
        auto r = manager.CheckForUpdate();
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.body;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
        if (c.version.empty()) {
            EXPECT_FALSE(r->has_value()) << c.body;
        } else {
            ASSERT_TRUE(r->has_value()) << c.body;
            EXPECT_EQ((*r)->Version, c.version);
        }
    }
    UpdateManager refused("1.3.3", "/opt", "https://127.0.0.1:1/v", updates);
    auto r = refused.CheckForUpdate();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("failed to check for updates: Get \"https://127.0.0.1:1/v\""));
}

// The mode as the file facilities report it (0700 and 0600 stand for the private ACL on Windows).
unsigned modeOf(const fs::path& p) {
    auto info = platform::fileInfo(p);
    return info ? info->mode : 0;
}

TEST_F(UpdateManagerTest, DownloadChecksTheDigestInTheSamePass) {
    std::string program(200000, 'p');
    server.set("/connectorapi/release/download/windows/amd64/exe", {200, program});
    auto dir = manager.DownloadUpdate(offer("1.4.0", sha256Hex(program)));
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(*dir, updates / "lumitrove-update-1.4.0");
    EXPECT_EQ(testutil::readFile(*dir / connectorFileName()), program);
    // Only the service's own user may enter the folders or read the download.
    EXPECT_EQ(modeOf(updates), 0700u);
    EXPECT_EQ(modeOf(*dir), 0700u);
    EXPECT_EQ(modeOf(*dir / connectorFileName()), 0600u);

    // A second download of the same version starts from a fresh folder.
    testutil::writeFile(*dir / "left-over", "x");
    ASSERT_TRUE(manager.DownloadUpdate(offer("1.4.0", sha256Hex(program))).ok());
    EXPECT_FALSE(fs::exists(*dir / "left-over"));

    auto bad = manager.DownloadUpdate(offer("1.5.0", std::string(64, '0')));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "checksum mismatch: expected " + std::string(64, '0') + ", got " + sha256Hex(program));
    EXPECT_FALSE(fs::exists(updates / "lumitrove-update-1.5.0"));

    manager.downloadLimit = 100000;
    auto big = manager.DownloadUpdate(offer("1.6.0", sha256Hex(program)));
    ASSERT_FALSE(big.ok());
    EXPECT_THAT(big.error().message(), HasSubstr("larger than 100000 bytes"));
}

TEST_F(UpdateManagerTest, RedirectsAreFollowedOnlyToHttps) {
    std::string program = "new program";
    server.set("/moved", {302, "", downloadUrl});
    server.set("/relative", {301, "", "/connectorapi/release/download/windows/amd64/exe"});
    server.set("/plain", {302, "", "http://127.0.0.1:" + std::to_string(server.port()) + "/exe"});
    server.set("/connectorapi/release/download/windows/amd64/exe", {200, program});
    for (std::string path : {"/moved", "/relative"}) {
        auto info = offer("1.4.0", sha256Hex(program));
        info.DownloadURL = server.baseUrl() + path;
        auto dir = manager.DownloadUpdate(info);
        ASSERT_TRUE(dir.ok()) << path << ": " << dir.error().message();
        EXPECT_EQ(testutil::readFile(*dir / connectorFileName()), program);
    }
    auto info = offer("1.4.0", sha256Hex(program));
    info.DownloadURL = server.baseUrl() + "/plain";
    auto plain = manager.DownloadUpdate(info);
    ASSERT_FALSE(plain.ok());
    EXPECT_THAT(plain.error().message(), HasSubstr("refused: not HTTPS"));

    server.set("/connectorapi/release/version", {302, "", "http://127.0.0.1:1/version"});
    auto check = manager.CheckForUpdate();
    ASSERT_FALSE(check.ok());
    EXPECT_THAT(check.error().message(), HasSubstr("refused: not HTTPS"));
}

TEST_F(UpdateManagerTest, DownloadFailuresKeepTheirFolder) {
    server.set("/connectorapi/release/download/windows/amd64/exe", {404, "gone"});
    auto missing = manager.DownloadUpdate(offer("1.4.0", "x"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "download returned status 404");
    EXPECT_TRUE(fs::is_directory(updates / "lumitrove-update-1.4.0"));
    EXPECT_FALSE(fs::exists(updates / "lumitrove-update-1.4.0" / connectorFileName()));

    auto info = offer("1.4.0", "x");
    info.DownloadURL = "https://127.0.0.1:1/exe";
    auto refused = manager.DownloadUpdate(info);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(), StartsWith("failed to download update: "));

    // A folder others could have written into is never reused.
    if (!testutil::kPosixHost) return;  // opening it to others takes POSIX modes here
    testutil::writeFile(updates / "lumitrove-update-2.0.0" / connectorFileName(), "planted");
    fs::permissions(updates / "lumitrove-update-2.0.0", fs::perms::all);
    auto blocked = manager.DownloadUpdate(offer("2.0.0", "x"));
    ASSERT_FALSE(blocked.ok());
    EXPECT_THAT(blocked.error().message(), StartsWith("failed to create temp dir: refusing to reuse "));
    EXPECT_EQ(testutil::readFile(updates / "lumitrove-update-2.0.0" / connectorFileName()), "planted");
}

TEST_F(UpdateManagerTest, ManifestHasItsFixedFormAndTheChecksum) {
    std::string program = "new program";
    server.set("/connectorapi/release/download/windows/amd64/exe", {200, program});
    auto dir = manager.DownloadUpdate(offer("1.4.0", sha256Hex(program)));
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    auto path = manager.PrepareUpdateManifest(*dir, "1.4.0");
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(*path, *dir / "lumitrove-update-manifest.json");
    EXPECT_EQ(modeOf(*path), 0600u);
    auto want = "{\n  \"files\": {\n    \"" + connectorFileName() + "\": " +
                nlohmann::json((*dir / connectorFileName()).string()).dump() +
                "\n  },\n  \"installDir\": \"/opt/Lumitrove/LOR\",\n  \"serviceName\": \"LumitroveLOR\",\n"
                "  \"version\": \"1.4.0\",\n  \"sha256\": {\n    \"" + connectorFileName() + "\": \"" +
                sha256Hex(program) + "\"\n  }\n}";
    EXPECT_EQ(testutil::readFile(*path), want);
    // Backslashes in Windows paths are escaped as in any JSON text.
    EXPECT_THAT(manifestJson({{"a.exe", "C:\\T\\a.exe"}}, "C:\\P", "1"), HasSubstr(R"("a.exe": "C:\\T\\a.exe")"));
}

}  // namespace
}  // namespace lumitrove::winservice
