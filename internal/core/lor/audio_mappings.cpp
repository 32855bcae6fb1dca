#include "internal/core/lor/audio_mappings.hpp"

#include <nlohmann/json.hpp>

#include "internal/core/lor/loredit_reader.hpp"
#include "internal/core/lor/path_rules.hpp"

namespace lumitrove::lor {

namespace {
bool endsWithNoCase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    s = s.substr(s.size() - suffix.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}
}  // namespace

void to_json(nlohmann::json& j, const SequenceInfo& s) {
    j = nlohmann::json{{"audioFile", s.AudioFile}, {"durationSecs", s.DurationSecs}, {"musicFilename", s.MusicFilename}};
}

AudioMappings getAudioFilesFromSequences(const LSSShow& show, std::string_view audioBase,
                                         std::string_view sequenceBase, const Logger& log,
                                         ProblemFileTable& problems) {
    AudioMappings out;
    const auto files = show.getSequenceFiles(log);
    log.debug("Processing sequence files for audio mappings", "sequenceCount", files.size(), "audioBasePath",
              audioBase, "nonAudioBasePath", sequenceBase);
    log.debug("Using NonAudioPath for sequences", "sequencesBasePath", sequenceBase);
    for (const auto& entry : files) {
        log.debug("Processing sequence file", "file", entry);
        if (!endsWithNoCase(entry, ".loredit")) continue;
        const std::string resolved = isAbsolutePath(entry) ? entry : joinPath(sequenceBase, entry);
        log.debug("Resolved sequence file path", "original", entry, "resolved", resolved, "sequencesBasePath",
                  sequenceBase);
        auto seq = parseLOREditFile(resolved, std::nullopt, log);
        if (!seq) {
            if (problems.shouldLogSequenceError(resolved)) {
                log.warn("Failed to parse sequence file", "file", resolved, "error", seq.error());
                problems.markSequenceAsProblematic(resolved);
            }
            continue;
        }
        if (seq->MusicFilename.empty()) {
            log.debug("No music filename found in sequence", "sequence", entry);
            continue;
        }
        SequenceInfo info{seq->getAudioFilePath(audioBase), static_cast<double>(seq->TotalCentiseconds) / 100.0,
                          seq->MusicFilename};
        log.debug("Mapped sequence to audio with duration", "sequence", entry, "audio", info.AudioFile,
                  "musicFilename", info.MusicFilename, "durationSecs", info.DurationSecs, "durationMinutes",
                  info.DurationSecs / 60);
        out[entry] = std::move(info);
    }
    return out;
}

}  // namespace lumitrove::lor
