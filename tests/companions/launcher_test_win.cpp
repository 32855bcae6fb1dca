// The launcher starting a stand-in connector on Windows: no console window, no arguments, the
// launcher's folder as working directory.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <sstream>
#include <string>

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

// The stand-in waits to be ended: left running, it would be a lumitrove-lor.exe in the session for
// every later test that looks for the connector by its image name.
void LauncherStarts::TearDown() {
    std::istringstream in(testutil::readFile(starts));
    for (std::string line; std::getline(in, line);) {
        const DWORD pid = static_cast<DWORD>(std::strtoul(line.c_str(), nullptr, 10));
        if (pid == 0) continue;
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (!process) continue;
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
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
