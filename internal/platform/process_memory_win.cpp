#include "internal/platform/process_memory.hpp"

#include <windows.h>
// Version 2 names the kernel32 export (Windows 7 and later), so no psapi.dll is needed.
#define PSAPI_VERSION 2
#include <psapi.h>

namespace lumitrove::platform {

void setUpProcessMemory() {}

void trimStartupMemory() {
    // Only freed heap is given back. Emptying the whole working set, as the system would take it,
    // also pages out the code and data the first song needs, and Windows really does that.
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) HeapCompact(heaps[i], 0);
}

std::optional<uint64_t> residentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
    return static_cast<uint64_t>(counters.WorkingSetSize);
}

}  // namespace lumitrove::platform
