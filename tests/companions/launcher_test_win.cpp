// The launcher starting a stand-in connector on Windows: no console window, no arguments, the
// launcher's folder as working directory.
#include <gtest/gtest.h>

#include "tests/companions/launcher_fixture.hpp"

namespace lumitrove::launcher {

namespace fs = std::filesystem;

// Beside the launcher, the tray tests' stand-in under the connector's name: it notes how it was
// started (connector-details.txt) and its process id (connector-starts.txt).
void LauncherStarts::SetUp() {
    LauncherProgram::SetUp();
    starts = dir / "connector-starts.txt";
    fs::copy_file(LT_CONNECTOR_STAND_IN, dir / "lumitrove-lor.exe");
}

namespace {

TEST_F(LauncherStarts, StartsTheConnectorWithoutAConsoleAndLogsTwoLines) {
    auto pid = launchOnce("lumitrove-lor.exe");
    ASSERT_FALSE(pid.empty());
    auto noted = waitForLines(starts, 1);
    EXPECT_EQ(noted, pid + "\n");
    EXPECT_EQ(waitForLines(dir / "connector-details.txt", 1), "cwd=" + dir.string() + " args=0 console=0\n");
}

}  // namespace
}  // namespace lumitrove::launcher
