// What the connector asks of Windows' scheduler and memory manager for a show played in the
// background: full speed with no window in front, and its working set left alone after start-up.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "internal/platform/process_memory.hpp"
#include "internal/platform/thread_priority.hpp"
#include "internal/platform/thread_priority_win.hpp"

using namespace lumitrove::platform;

namespace {

TEST(PowerThrottling, TheRequestTurnsBothKindsOff) {
    // A flag missing from the control mask leaves that throttling to the system's choice.
    PROCESS_POWER_THROTTLING_STATE state = fullSpeedThrottlingState();
    EXPECT_EQ(state.Version, 1u);
    EXPECT_EQ(state.ControlMask, 0x1u | 0x4u) << "execution speed and timer resolution";
    EXPECT_EQ(state.StateMask, 0u) << "a flag set here would turn throttling on";
}

TEST(PowerThrottling, TheSystemKeepsWhatWasAsked) {
    if (auto refused = keepFullSpeedInBackground()) GTEST_SKIP() << "the system has no such setting: " << *refused;
    PROCESS_POWER_THROTTLING_STATE now{};
    now.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    if (!GetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &now, sizeof now))
        GTEST_SKIP() << "the system does not report the setting back";
    EXPECT_EQ(now.ControlMask & 0x5u, 0x5u);
    EXPECT_EQ(now.StateMask & 0x5u, 0u);
}

TEST(StartupTrim, MemoryInUseStaysInTheWorkingSet) {
    // The whole working set emptied would make the first song fault its pages back in.
    std::vector<uint8_t> inUse(32u << 20);
    for (size_t i = 0; i < inUse.size(); i += 4096) inUse[i] = static_cast<uint8_t>(i);
    auto before = residentBytes();
    ASSERT_TRUE(before);
    ASSERT_GE(*before, inUse.size());
    trimStartupMemory();
    auto after = residentBytes();
    ASSERT_TRUE(after);
    EXPECT_GE(*after, inUse.size()) << "before " << *before << " bytes";
    EXPECT_EQ(inUse[4096], static_cast<uint8_t>(4096));
}

}  // namespace
