#pragma once
// How much memory a long-running program keeps resident while it waits.
#include <cstdint>
#include <optional>

namespace lumitrove::platform {

// Called first thing in main, before any thread starts: caps the allocator's per-thread heaps
// (one per thread by default, each holding freed memory of its own) and asks for code to be paged
// in as it is run rather than in large read-ahead windows.
void setUpProcessMemory();

// Called once start-up is over: returns freed heap to the system and (on Linux) lets go of the
// code and read-only data pages only start-up used; they come back from the file if they are run
// again. On Windows the working set is left as it is.
void trimStartupMemory();

// The process's resident memory (working set) in bytes; nothing when the host does not say.
std::optional<uint64_t> residentBytes();

}  // namespace lumitrove::platform
