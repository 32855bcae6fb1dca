#include "cmd/lumitrove-launch/launcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/companions/test_util.hpp"

namespace lumitrove::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(LauncherTarget, NameIsAlwaysJoinedToTheLauncherFolder) {
    EXPECT_EQ(targetPath("/opt/lt", "lumitrove-lor"), fs::path("/opt/lt/lumitrove-lor"));
    EXPECT_EQ(targetPath("/opt/lt", "/usr/bin/other"), fs::path("/opt/lt/usr/bin/other"));
    EXPECT_EQ(targetPath("/opt/lt", "sub/x"), fs::path("/opt/lt/sub/x"));
}

TEST(LauncherSteps, StartFailureIsReportedWithTheProgramName) {
    testutil::TempDir tmp;
    testutil::writeFile(tmp / "lumitrove-lor", "");
    std::vector<std::string> lines;
    LaunchEnv env;
    env.launcherDir = tmp.path();
    env.connectorLogDir = tmp / "logs";
    env.defaultProgram = "lumitrove-lor";
    env.log = [&](std::string_view l) { lines.emplace_back(l); };
    env.start = [](const fs::path&, const fs::path&) -> Result<int> { return Error("permission denied"); };
    EXPECT_EQ(launch({}, env), 1);
    EXPECT_THAT(lines, ElementsAre("Lumitrove LOR Launcher starting from: " + tmp.path().string(),
                                   "Failed to start lumitrove-lor: permission denied"));
    EXPECT_TRUE(fs::is_directory(tmp / "logs"));
}

// A copy of the launcher in a scratch folder beside a stand-in connector that records how it
// was started.
class LauncherProgram : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    fs::path dir = tmp / "app";
    fs::path data = tmp / "data";
    fs::path launcher = dir / "lumitrove-launch";

    void SetUp() override {
        fs::create_directories(dir);
        fs::copy_file(testutil::binPath("lumitrove-launch"), launcher);
        testutil::writeFile(dir / "lumitrove-lor",
                            "#!/bin/sh\n"
                            "echo \"$(pwd) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $#\" >> started.txt\n"
                            "ps -o sid= -p $$ >> started.txt\n");
        fs::permissions(dir / "lumitrove-lor", fs::perms::owner_all, fs::perm_options::add);
    }

    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        std::istringstream in(testutil::readFile(data / "Lumitrove" / "LOR" / "logs" / "launcher.log"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    // The stand-in runs on its own; wait until it has written its lines.
    std::string waitForStarts(size_t count) {
        for (int i = 0; i < 500; ++i) {
            auto text = testutil::readFile(dir / "started.txt");
            if (std::count(text.begin(), text.end(), '\n') >= static_cast<long>(2 * count)) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return testutil::readFile(dir / "started.txt");
    }
};

TEST_F(LauncherProgram, StartsTheConnectorDetachedAndLogsTwoLines) {
    auto r = testutil::runProgram(launcher, {}, {"ProgramData=" + data.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Lumitrove LOR Launcher starting from: .*"));
    EXPECT_THAT(lines[0], HasSubstr(dir.string()));
    EXPECT_THAT(lines[1], MatchesRegex(".* Successfully launched lumitrove-lor \\(PID: [0-9]+\\)"));
    auto started = waitForStarts(1);
    std::istringstream in(started);
    std::string first, sid;
    std::getline(in, first);
    std::getline(in, sid);
    EXPECT_EQ(first, dir.string() + " /dev/null /dev/null 0");
    auto pid = lines[1].substr(lines[1].find("PID: ") + 5);
    pid.pop_back();
    EXPECT_EQ(std::stoi(sid), std::stoi(pid)) << "the connector leads a session of its own";
    EXPECT_TRUE(fs::is_directory(data / "Lumitrove" / "LOR" / "logs"));
}

TEST_F(LauncherProgram, RunTwiceStartsTwice) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(testutil::runProgram(launcher, {}, {"ProgramData=" + data.string()}).status, 0);
    auto started = waitForStarts(2);
    EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 4);
}

TEST_F(LauncherProgram, MissingTargetExitsOne) {
    auto r = testutil::runProgram(launcher, {"other.exe"}, {"ProgramData=" + data.string()});
    EXPECT_EQ(r.status, 1);
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("Target executable not found: " + (dir / "other.exe").string()));
}

TEST_F(LauncherProgram, UnopenableLogGoesToStandardError) {
    testutil::writeFile(data / "Lumitrove" / "LOR" / "logs", "a file where the folder should be");
    auto r = testutil::runProgram(launcher, {"other.exe"}, {"ProgramData=" + data.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("Target executable not found: "));
}

}  // namespace
}  // namespace lumitrove::launcher
