#pragma once
// The power-throttling state keepFullSpeedInBackground hands to SetProcessInformation.
#include <windows.h>

namespace lumitrove::platform {

// Both kinds of throttling under control and both off: execution speed and timer resolution.
PROCESS_POWER_THROTTLING_STATE fullSpeedThrottlingState();

}  // namespace lumitrove::platform
