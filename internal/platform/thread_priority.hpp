#pragma once
// Thread and process scheduling.
#include <optional>
#include <string>

namespace lumitrove::platform {

// Lowers the calling thread's priority a step below the rest of the process; a failure leaves
// the thread at its priority.
void lowerCurrentThreadPriority();

// Asks the system to run this process at full speed while it works in the background: Windows 11
// may otherwise run a program with no window in front at a lowered clock (EcoQoS) and ignore its
// timer requests, and the show's positions must follow the player at once. The system's reason
// when it refused (Windows before 10 has no such setting); nothing on other hosts.
std::optional<std::string> keepFullSpeedInBackground();

}  // namespace lumitrove::platform
