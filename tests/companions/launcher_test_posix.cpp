// The launcher starting a stand-in connector away from Windows: a new session, the null device
// for its standard streams, no arguments, the launcher's folder as working directory.
#include <gtest/gtest.h>

#include "tests/companions/launcher_fixture.hpp"

namespace lumitrove::launcher {

namespace fs = std::filesystem;

// Beside the launcher, a shell script under the connector's name that records how it was started.
void LauncherStarts::SetUp() {
    LauncherProgram::SetUp();
    starts = dir / "started.txt";
    linesPerStart = 2;
    testutil::writeFile(dir / "lumitrove-lor",
                        "#!/bin/sh\n"
                        "echo \"$(pwd) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $#\" >> started.txt\n"
                        "ps -o sid= -p $$ >> started.txt\n");
    fs::permissions(dir / "lumitrove-lor", fs::perms::owner_all, fs::perm_options::add);
}

// The stand-in script ends on its own.
void LauncherStarts::TearDown() {}

namespace {

TEST_F(LauncherStarts, StartsTheConnectorDetachedAndLogsTwoLines) {
    auto pid = launchOnce("lumitrove-lor");
    ASSERT_FALSE(pid.empty());
    auto started = waitForLines(starts, 2);
    std::istringstream in(started);
    std::string first, sid;
    std::getline(in, first);
    std::getline(in, sid);
    EXPECT_EQ(first, dir.string() + " /dev/null /dev/null 0");
    EXPECT_EQ(std::stoi(sid), std::stoi(pid)) << "the connector leads a session of its own";
}

}  // namespace
}  // namespace lumitrove::launcher
