// Sequence-file XML decoded from memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/core/lor/loredit_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto seq = lumitrove::lor::parseLOREditContent(std::string_view(reinterpret_cast<const char*>(data), size));
    if (seq.ok()) (void)seq->getAudioFilePath("/audio");
    return 0;
}
