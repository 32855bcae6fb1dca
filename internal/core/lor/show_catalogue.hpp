#pragma once
// The show catalogue: LOR's schedule, every show file it names and the audio mapping of every
// sequence those shows play. Readers take an immutable snapshot of all tables at once; loaders
// build a new snapshot and publish it whole, so nobody sees a table half updated.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/lor/audio_mappings.hpp"
#include "internal/core/lor/lor_paths.hpp"
#include "internal/core/lor/lss_reader.hpp"
#include "internal/core/lor/problem_files.hpp"
#include "internal/core/lor/schedule_reader.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/shared_slot.hpp"

namespace lumitrove::lor {

// One section of a show, as grouped for the next-song look-ahead.
struct ShowSection {
    std::string Name;
    int64_t Index = 0;
    std::vector<LSSSequence> Sequences;
};

using ShowTable = std::map<std::string, std::shared_ptr<const LSSShow>>;  // show name → show
using ShowPathTable = std::map<std::string, std::string>;                 // resolved path → show name

struct CatalogueTables {
    std::shared_ptr<const ShowScheduleSettings> showSchedule;  // null until loaded
    ShowTable activeShows;
    AudioMappings audioMappings;
    ShowPathTable resolvedShowPaths;
};

// "Startup", "Shutdown", "Main Show", "Background", "Interactive", then "Section 6", "Section 7", ...
std::string getSectionName(int64_t n);

// Groups a show's entries into sections, using the mappings to count each entry's mapped files.
std::vector<ShowSection> groupSequencesBySections(const LSSShow& show, const AudioMappings& mappings);

class ShowCatalogue {
public:
    ShowCatalogue(LORPaths paths, int64_t maxSequenceFileMB, Logger log, std::shared_ptr<ProblemFileTable> problems);

    // Reads ShowScheduleSettings.json from CommonDataPath; the previous schedule stays on failure.
    Status loadShowSchedule();
    // Reads every ".lss" show of the schedule, merges its audio mappings and replaces the table of
    // show paths; a bad show file is logged and skipped. Fails only when no schedule is loaded.
    Status parseShowFiles();
    // An absolute path as is; a relative one under NonAudioPath, or CommonDataPath when that is empty.
    std::string resolveLSSPath(std::string_view path) const;
    std::vector<ShowSection> groupSequencesBySections(const LSSShow& show) const;
    // Writes the show tree and the audio mappings to the log at info level.
    void printShowSummary() const;

    // The current tables, consistent with one another.
    std::shared_ptr<const CatalogueTables> snapshot() const { return tables_.load(); }
    std::shared_ptr<const LSSShow> findShow(std::string_view name) const;
    std::optional<SequenceInfo> findAudioMapping(std::string_view entry) const;

    // For reloads of single show files: store a show under its name and path, merge mappings.
    void storeShow(const std::string& name, const std::string& resolvedPath, std::shared_ptr<const LSSShow> show,
                   const AudioMappings& mappings);

    // Stores the mapping of a re-read sequence file under every entry (mapped already, or named by
    // a loaded show) that resolves to that file; under its base name when none does. Returns the keys.
    std::vector<std::string> updateSequenceMapping(std::string_view sequencePath, const SequenceInfo& info);

    // Empties the show and audio-mapping tables; the schedule and the resolved paths stay.
    void clearShowsAndMappings();

    const LORPaths& paths() const { return paths_; }
    int64_t maxSequenceFileMB() const { return maxSequenceFileMB_; }
    ProblemFileTable& problemFiles() const { return *problems_; }

private:
    template <class Fn>
    void update(Fn fn);

    const LORPaths paths_;
    const int64_t maxSequenceFileMB_;
    Logger log_;
    std::shared_ptr<ProblemFileTable> problems_;
    std::mutex writeMu_;  // one writer at a time; readers never wait
    SharedSlot<const CatalogueTables> tables_;
};

}  // namespace lumitrove::lor
