// Show-file text through the tokenizer, the entry parsers and the file-name collection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/core/lor/audio_mappings.hpp"
#include "internal/core/lor/lss_reader.hpp"
#include "internal/core/lor/show_catalogue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumitrove;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Logger log = Logger::discard();
    const lor::LSSShow show = lor::parseLSSContent(text, "/fuzz/show.lss", log);
    (void)show.getSequenceFiles(log);
    lor::AudioMappings mappings;
    for (const auto& seq : show.Sequences) {
        for (const auto& f : seq.SequenceFiles) mappings[f] = lor::SequenceInfo{};
        for (const auto& t : seq.TimeConstraints) (void)lor::formatTimecode(t);
        (void)lor::formatTimecode(seq.Duration);
    }
    (void)lor::groupSequencesBySections(show, mappings);
    return 0;
}
