// The whole update road: the service's check against a loopback release endpoint, the download
// with its checksum, the manifest, and the real update applier replacing the installed program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/platform/process.hpp"
#include "internal/winservice/service.hpp"
#include "tests/companions/release_server.hpp"
#include "tests/companions/test_util.hpp"

namespace lumitrove::winservice {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;

TEST(UpdateRoad, CheckDownloadManifestAndApplierEndWithTheNewProgramInstalled) {
    testutil::TempDir tmp;
    testutil::ReleaseServer server(true, tmp.path());
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    ::setenv("ProgramData", (tmp / "programdata").c_str(), 1);  // the applier's rollback folder
    ::setenv("LUMITROVE_RELEASE_URL", server.baseUrl().c_str(), 1);

    const std::string oldProgram = "#!/bin/sh\necho old connector\n";
    const std::string newProgram = "#!/bin/sh\necho new connector 1.4.0\n";
    fs::path install = tmp / "install";
    writeFile(install / connectorFileName(), oldProgram);
    fs::copy_file(testutil::binPath(platform::programFileName("lumitrove-patcher")),
                  install / platform::programFileName("lumitrove-patcher"));
    server.set("/connectorapi/release/version",
               {200, R"({"version":"1.4.0","sha256":")" + testutil::sha256Hex(newProgram) + R"("})"});
    server.set("/connectorapi/release/download/windows/amd64/exe", {200, newProgram});

    std::vector<std::string> log;
    ServiceEnv env = defaultServiceEnv([&](std::string_view l) { log.emplace_back(l); });
    env.dataDir = tmp / "programdata" / "Lumitrove" / "LOR";
    env.installDir = install;
    env.tempDir = tmp / "temp";
    env.currentVersion = "1.3.3";
    fs::create_directories(env.tempDir);
    Service svc(env);
    ASSERT_FALSE(svc.loadConfig());  // no config.json: the release URLs come from LUMITROVE_RELEASE_URL
    log.clear();

    auto err = svc.checkForUpdates();
    ASSERT_FALSE(err) << err->message();
    EXPECT_TRUE(svc.stopForUpdate);
    EXPECT_THAT(log, ::testing::ElementsAre("Checking for updates (current version: 1.3.3)", "Update available: 1.4.0",
                                            "Update downloaded to: " + (env.tempDir / "lumitrove-update-1.4.0").string(),
                                            "Update process initiated, service will restart"));

    // The applier runs on its own (it pauses 5 s for the service); it deletes the manifest at its end.
    fs::path manifest = env.tempDir / "lumitrove-update-manifest.json";
    for (int i = 0; i < 300 && fs::exists(manifest); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(fs::exists(manifest)) << "the applier did not finish";
    for (int i = 0; i < 50 && readFile(install / connectorFileName()) != newProgram; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    EXPECT_EQ(readFile(install / connectorFileName()), newProgram);
    EXPECT_EQ(readFile(tmp / "programdata" / "Lumitrove" / "rollback" / "1.4.0" / connectorFileName()), oldProgram);
    EXPECT_FALSE(fs::exists(install / (connectorFileName() + ".new")));
    EXPECT_EQ(readFile(env.tempDir / "lumitrove-update-1.4.0" / connectorFileName()), newProgram);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("ProgramData");
    ::unsetenv("LUMITROVE_RELEASE_URL");
}

}  // namespace
}  // namespace lumitrove::winservice
