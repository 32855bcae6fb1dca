#include <windows.h>

#include <gtest/gtest.h>

#include "tests/core/runtime/host_checks.hpp"

namespace lumitrove::testing {

// Windows priorities grow upwards; negating them orders them like POSIX niceness.
int threadNiceness() { return -GetThreadPriority(GetCurrentThread()); }

int lowestNiceness() { return -THREAD_PRIORITY_IDLE; }

void expectOwnershipStep(const std::filesystem::path& file, bool loaded, const std::string& error,
                         const CaptureHandler& log) {
    // Windows accounts have no numeric IDs, so the step never succeeds: either "fpp" is unknown
    // here or its SID is no number.
    ASSERT_FALSE(loaded);
    if (error == "user: unknown user fpp") {
        EXPECT_TRUE(log.contains("ERROR Failed to lookup user 'fpp' error=user: unknown user fpp"));
    } else if (error == "group: unknown group fpp") {
        EXPECT_TRUE(log.contains("ERROR Failed to lookup group 'fpp' error=group: unknown group fpp"));
    } else {
        EXPECT_TRUE(log.contains("ERROR Invalid UID for user 'fpp' error=strconv.Atoi: parsing")) << error;
    }
    EXPECT_FALSE(log.contains("File ownership set to fpp:fpp")) << file.string();
}

}  // namespace lumitrove::testing
