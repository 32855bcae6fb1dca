#pragma once
// The show the simulator plays: its songs placed on one timeline, read back from an installation
// (registry stand-in, schedule, show file, sequence files) or taken from the built-in sample.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::lorsim {

struct TimelineSong {
    std::string sequenceFile;  // entry text of the show file
    std::string title;
    std::filesystem::path sequencePath;
    std::filesystem::path audioFile;  // empty for a lights-only sequence
    double start = 0;                 // seconds on the show's timeline
    double duration = 0;
    bool sequenceFileExists = false;
    double end() const { return start + duration; }
};

struct ShowTimeline {
    std::string name;                // the schedule's name
    std::filesystem::path showFile;  // the show file's path
    std::vector<TimelineSong> songs;  // ordered by start

    double length() const;
    // The song playing at `seconds` (start inclusive, end exclusive), or -1.
    int songAt(double seconds) const;
};

// Reads the show `showName` (empty: the first active show) of the installation whose registry
// stand-in is root/registry.ini.
Result<ShowTimeline> loadShowTimeline(const std::filesystem::path& root, std::string_view showName);

// The sample show without touching files; audio paths are the bare file names.
ShowTimeline builtInTimeline();

// Pure helpers, exposed for tests.
struct ShowEntry {
    std::vector<std::string> sequenceFiles;  // escapes undone
    std::vector<std::string> constraints;
};
// The entries of a show file that place sequence files on the timeline.
Result<std::vector<ShowEntry>> readShowEntries(std::string_view text);
// Seconds of an ISO 8601 time duration such as PT1H2M3.5S; nullopt when it does not read.
std::optional<double> parseIsoDuration(std::string_view text);
// The attributes of the first element named `element`, with XML's five entities decoded.
std::map<std::string, std::string> elementAttributes(std::string_view xml, std::string_view element);

}  // namespace lumitrove::lorsim
