// The whole update road: the service's check against a loopback release endpoint, the download
// with its checksum, the manifest, and the real update applier replacing the installed program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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

TEST(UpdateRoad, CheckDownloadManifestAndApplierEndWithTheNewProgramRunning) {
    testutil::TempDir tmp;
    testutil::ReleaseServer server(true, tmp.path());
    testutil::setEnv("SSL_CERT_FILE", server.caFile().string());
    testutil::setEnv("ProgramData", (tmp / "programdata").string());  // the applier's rollback folder
    testutil::setEnv("LUMITROVE_RELEASE_URL", server.baseUrl());
    testutil::setEnv("LUMITROVE_PATCHER_WAIT", "0");

    const std::string oldProgram = "#!/bin/sh\necho old connector\n";
    const std::string newProgram = "#!/bin/sh\necho new connector 1.4.0\n";
    fs::path install = tmp / "install";
    writeFile(install / connectorFileName(), oldProgram);
    fs::permissions(install / connectorFileName(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                       fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(testutil::binPath("lumitrove-patcher"),
                  install / platform::programFileName("lumitrove-patcher"));
    server.set("/connectorapi/release/version",
               {200, R"({"version":"1.4.0","sha256":")" + testutil::sha256Hex(newProgram) + R"("})"});
    server.set("/connectorapi/release/download/windows/amd64/exe", {200, newProgram});

    std::vector<std::string> log;
    auto startService = [&] {
        ServiceEnv env = defaultServiceEnv([&](std::string_view l) { log.emplace_back(l); });
        env.dataDir = tmp / "programdata" / "Lumitrove" / "LOR";
        env.updatesDir = env.dataDir / "updates";
        env.installDir = install;
        env.currentVersion = "1.3.3";
        auto svc = std::make_unique<Service>(env);
        EXPECT_FALSE(svc->loadConfig());  // no config.json: the release URLs come from LUMITROVE_RELEASE_URL
        log.clear();
        return svc;
    };
    auto svc = startService();
    fs::path downloadDir = tmp / "programdata" / "Lumitrove" / "LOR" / "updates" / "lumitrove-update-1.4.0";

    auto err = svc->checkForUpdates();
    ASSERT_FALSE(err) << err->message();
    EXPECT_TRUE(svc->stopForUpdate);
    EXPECT_THAT(log, ::testing::ElementsAre("Checking for updates (current version: 1.3.3)", "Update available: 1.4.0",
                                            "Update downloaded to: " + downloadDir.string(),
                                            "Update process initiated, service will restart"));

    // The applier runs on its own; it deletes the manifest at its end.
    fs::path manifest = downloadDir / "lumitrove-update-manifest.json";
    for (int i = 0; i < 300 && fs::exists(manifest); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(fs::exists(manifest)) << "the applier did not finish";
    for (int i = 0; i < 50 && readFile(install / "lumitrove-lor.version") != "1.4.0\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    EXPECT_EQ(readFile(install / connectorFileName()), newProgram);
    EXPECT_EQ(readFile(install / "lumitrove-lor.version"), "1.4.0\n");
    EXPECT_EQ(readFile(tmp / "programdata" / "Lumitrove" / "rollback" / "1.4.0" / connectorFileName()), oldProgram);
    EXPECT_FALSE(fs::exists(install / (connectorFileName() + ".new")));
    EXPECT_EQ(readFile(downloadDir / connectorFileName()), newProgram);
    if (testutil::kPosixHost) {
        // The updated connector starts.
        auto ran = testutil::runProgram(install / connectorFileName(), {});
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.output, "new connector 1.4.0\n");
    }

    // The next service start compares the installed connector's version: no second download.
    size_t requests = server.requests().size();
    svc = startService();
    ASSERT_FALSE(svc->checkForUpdates());
    EXPECT_THAT(log, ::testing::ElementsAre("Checking for updates (current version: 1.4.0)", "No update available"));
    EXPECT_FALSE(svc->stopForUpdate);
    EXPECT_THAT(server.requests(), ::testing::ElementsAre(::testing::_, ::testing::_, "/connectorapi/release/version"));
    EXPECT_EQ(server.requests().size(), requests + 1);
    EXPECT_EQ(readFile(tmp / "programdata" / "Lumitrove" / "rollback" / "1.4.0" / connectorFileName()), oldProgram);
    testutil::unsetEnv("SSL_CERT_FILE");
    testutil::unsetEnv("ProgramData");
    testutil::unsetEnv("LUMITROVE_RELEASE_URL");
    testutil::unsetEnv("LUMITROVE_PATCHER_WAIT");
}

}  // namespace
}  // namespace lumitrove::winservice
