#include "internal/platform/process_memory.hpp"

#include <malloc.h>

namespace lumitrove::platform {

void setUpProcessMemory() {
    // Two heaps are plenty for a program whose threads mostly wait.
    (void)mallopt(M_ARENA_MAX, 2);
}

void trimStartupMemory() { (void)malloc_trim(0); }

}  // namespace lumitrove::platform
