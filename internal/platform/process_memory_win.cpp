#include "internal/platform/process_memory.hpp"

#include <windows.h>
// Version 2 names the kernel32 export (Windows 7 and later), so no psapi.dll is needed.
#define PSAPI_VERSION 2
#include <psapi.h>

namespace lumitrove::platform {

void setUpProcessMemory() {}

void trimStartupMemory() {
    // Windows pages trimmed from the working set stay on the standby list and return on use.
    SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

std::optional<uint64_t> residentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
    return static_cast<uint64_t>(counters.WorkingSetSize);
}

}  // namespace lumitrove::platform
