#include "internal/platform/process_memory.hpp"

#include <windows.h>

namespace lumitrove::platform {

void setUpProcessMemory() {}

void trimStartupMemory() {
    // Windows pages trimmed from the working set stay on the standby list and return on use.
    SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

}  // namespace lumitrove::platform
