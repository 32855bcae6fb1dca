#include "cmd/lumitrove-launch/launcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/companions/launcher_fixture.hpp"
#include "tests/companions/test_util.hpp"

namespace lumitrove::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(LauncherTarget, NameIsAlwaysJoinedToTheLauncherFolder) {
    testutil::TempDir tmp;
    const fs::path dir = tmp / "app";
    // An absolute name in the host's own form: a drive and all on Windows.
    const fs::path absolute = tmp / "other.exe";
    struct Case {
        std::string name;
        fs::path want;  // below dir
    } cases[] = {
        {"lumitrove-lor", "lumitrove-lor"},
        {"sub/x", "sub/x"},
        {"/usr/bin/other", "usr/bin/other"},
        {"\\\\other.exe", "other.exe"},
        {absolute.string(), absolute.relative_path()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targetPath(dir, c.name), (dir / c.want).lexically_normal()) << c.name;
    }
    EXPECT_EQ(targetPath(dir, "//"), dir);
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

TEST_F(LauncherProgram, MissingTargetExitsOne) {
    struct Case {
        std::string name;
        fs::path missing;  // below the launcher's folder
    } cases[] = {
        {"other.exe", "other.exe"},
        // An absolute name is looked for below the launcher's folder, not where it points.
        {launcher.string(), launcher.relative_path()},
    };
    for (const auto& c : cases) {
        auto r = testutil::runProgram(launcher, {c.name}, {"ProgramData=" + data.string()});
        EXPECT_EQ(r.status, 1) << c.name;
        auto lines = logLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_THAT(lines.back(), HasSubstr("Target executable not found: " + (dir / c.missing).lexically_normal().string()));
    }
}

TEST_F(LauncherProgram, UnopenableLogGoesToStandardError) {
    testutil::writeFile(data / "Lumitrove" / "LOR" / "logs", "a file where the folder should be");
    auto r = testutil::runProgram(launcher, {"other.exe"}, {"ProgramData=" + data.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("Target executable not found: "));
}

// The launcher does not look for a running connector.
TEST_F(LauncherStarts, RunTwiceStartsTwice) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(testutil::runProgram(launcher, {}, {"ProgramData=" + data.string()}).status, 0);
    auto started = waitForLines(starts, 2 * linesPerStart);
    EXPECT_EQ(static_cast<size_t>(std::count(started.begin(), started.end(), '\n')), 2 * linesPerStart);
}

}  // namespace
}  // namespace lumitrove::launcher
