#pragma once
// Thread scheduling.

namespace lumitrove::platform {

// Lowers the calling thread's priority a step below the rest of the process; a failure leaves
// the thread at its priority.
void lowerCurrentThreadPriority();

}  // namespace lumitrove::platform
