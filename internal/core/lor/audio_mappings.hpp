#pragma once
// Audio mappings: for every sequence file a show names, the audio file it plays and its length.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/core/lor/lss_reader.hpp"
#include "internal/core/lor/problem_files.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::lor {

struct SequenceInfo {
    std::string AudioFile;     // full path of the audio file
    double DurationSecs = 0;   // the sequence's length
    std::string MusicFilename; // as the sequence file states it
    bool operator==(const SequenceInfo&) const = default;
};

void to_json(nlohmann::json& j, const SequenceInfo& s);

// Keyed by the sequence-file entry exactly as the show file names it (escapes undone, no path joined).
using AudioMappings = std::map<std::string, SequenceInfo>;

// Reads every ".loredit" entry of the show (relative entries under sequenceBase) and maps it to its
// music file under audioBase. Never fails as a whole: an unreadable file costs its own mapping, and
// its warning is rate-limited per path through the problem-file table.
AudioMappings getAudioFilesFromSequences(const LSSShow& show, std::string_view audioBase,
                                         std::string_view sequenceBase, const Logger& log,
                                         ProblemFileTable& problems);

}  // namespace lumitrove::lor
