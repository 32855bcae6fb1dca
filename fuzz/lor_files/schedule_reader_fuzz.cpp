// Schedule JSON decoded from memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/core/lor/schedule_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)lumitrove::lor::decodeShowScheduleSettings(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
