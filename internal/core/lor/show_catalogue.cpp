#include "internal/core/lor/show_catalogue.hpp"

#include <cstdio>
#include <cctype>
#include <filesystem>
#include <set>

#include "internal/core/lor/path_rules.hpp"
#include "internal/platform/std_io.hpp"

namespace lumitrove::lor {

namespace {

bool endsWithLssNoCase(std::string_view s) {
    if (s.size() < 4) return false;
    s = s.substr(s.size() - 4);
    return s[0] == '.' && (s[1] | 0x20) == 'l' && (s[2] | 0x20) == 's' && (s[3] | 0x20) == 's';
}

bool isRealSequenceFile(const std::string& f) { return f.size() >= 2 && f != "Group"; }

size_t mappedCount(const LSSSequence& seq, const AudioMappings& mappings) {
    size_t n = 0;
    for (const auto& f : seq.SequenceFiles)
        if (mappings.count(f)) ++n;
    return n;
}

std::string seconds1(double secs) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " (%.1fs)", secs);
    return buf;
}

}  // namespace

std::string getSectionName(int64_t n) {
    switch (n) {
        case 0: return "Startup";
        case 1: return "Shutdown";
        case 2: return "Main Show";
        case 3: return "Background";
        case 4: return "Interactive";
        default: return "Section " + std::to_string(n + 1);
    }
}

std::vector<ShowSection> groupSequencesBySections(const LSSShow& show, const AudioMappings& mappings) {
    std::vector<const LSSSequence*> candidates;
    for (const auto& seq : show.Sequences) {
        bool hasFile = false;
        for (const auto& f : seq.SequenceFiles) hasFile = hasFile || isRealSequenceFile(f);
        if (!seq.CleanupFile.empty() || !seq.TimeConstraints.empty() || hasFile) candidates.push_back(&seq);
    }
    std::vector<ShowSection> sections;
    int64_t k = 0;
    for (size_t i = 0; i < candidates.size();) {
        const LSSSequence& c = *candidates[i];
        const size_t m = mappedCount(c, mappings);
        if (m == 0 || (m == 1 && c.CleanupFile.empty())) {
            sections.push_back(ShowSection{getSectionName(k), k, {c}});
            ++k;
            ++i;
            continue;
        }
        ShowSection section{"Main Show", k, {c}};
        for (++i; i < candidates.size(); ++i) {
            const LSSSequence& d = *candidates[i];
            const size_t md = mappedCount(d, mappings);
            if (md >= 2 || (!d.SequenceFiles.empty() && !d.TimeConstraints.empty() && md == 0)) break;
            section.Sequences.push_back(d);
        }
        sections.push_back(std::move(section));
        ++k;
    }
    return sections;
}

ShowCatalogue::ShowCatalogue(LORPaths paths, int64_t maxSequenceFileMB, Logger log,
                             std::shared_ptr<ProblemFileTable> problems)
    : paths_(std::move(paths)),
      maxSequenceFileMB_(maxSequenceFileMB),
      log_(std::move(log)),
      problems_(problems ? std::move(problems) : std::make_shared<ProblemFileTable>()),
      tables_(std::make_shared<const CatalogueTables>()) {}

template <class Fn>
void ShowCatalogue::update(Fn fn) {
    std::lock_guard lock(writeMu_);
    auto next = std::make_shared<CatalogueTables>(*tables_.load());
    fn(*next);
    tables_.store(std::move(next));
}

Status ShowCatalogue::loadShowSchedule() {
    const std::string path = joinPath(paths_.CommonDataPath, "ShowScheduleSettings.json");
    // Only a missing file is "not found"; a file that cannot be reached (permissions, links) is
    // left to the reader, whose error names the real problem.
    std::error_code ec;
    if (std::filesystem::status(platform::pathFromUtf8(path), ec).type() == std::filesystem::file_type::not_found)
        return Error("ShowScheduleSettings.json not found at " + path);
    auto schedule = parseShowScheduleSettings(path, log_);
    if (!schedule) return schedule.error().wrap("failed to parse show schedule");
    const size_t count = schedule->Shows.size();
    auto ptr = std::make_shared<const ShowScheduleSettings>(std::move(schedule).value());
    update([&](CatalogueTables& t) { t.showSchedule = ptr; });
    log_.debug("Loaded show schedule", "showCount", count, "file", path);
    return ok();
}

std::string ShowCatalogue::resolveLSSPath(std::string_view path) const {
    if (isAbsolutePath(path)) {
        log_.debug("Using absolute LSS path as-is", "path", path);
        return std::string(path);
    }
    if (!paths_.NonAudioPath.empty()) {
        std::string resolved = joinPath(paths_.NonAudioPath, path);
        log_.debug("Resolved relative LSS path using NonAudioPath", "original", path, "resolved", resolved);
        return resolved;
    }
    std::string resolved = joinPath(paths_.CommonDataPath, path);
    log_.debug("Resolved relative LSS path using CommonDataPath fallback", "original", path, "resolved", resolved);
    return resolved;
}

Status ShowCatalogue::parseShowFiles() {
    const auto schedule = snapshot()->showSchedule;
    if (!schedule) return Error("show schedule not loaded");

    // Build everything first and publish once, so readers switch from the old catalogue to the new.
    ShowTable shows;
    ShowPathTable paths;
    AudioMappings mappings;
    for (const auto& entry : schedule->Shows) {
        if (!endsWithLssNoCase(entry.Filepath)) continue;
        const std::string resolved = resolveLSSPath(entry.Filepath);
        auto show = parseLSSFile(resolved, maxSequenceFileMB_, log_);
        if (!show) {
            log_.warn("Failed to parse LSS file", "file", resolved, "error", show.error());
            continue;
        }
        auto ptr = std::make_shared<const LSSShow>(std::move(show).value());
        shows[entry.Name] = ptr;
        paths[resolved] = entry.Name;
        const auto showMappings =
            getAudioFilesFromSequences(*ptr, paths_.AudioPath, paths_.NonAudioPath, log_, *problems_);
        for (const auto& [k, v] : showMappings) mappings[k] = v;
        log_.debug("Parsed LOR show", "name", entry.Name, "sequences", ptr->Sequences.size(), "audioMappings",
                   showMappings.size());
    }
    update([&](CatalogueTables& t) {
        for (auto& [k, v] : shows) t.activeShows[k] = v;
        // The show paths come from the schedule alone, so they are replaced whole: a reader never
        // sees the table emptied between a reload's clearing and its parsing.
        t.resolvedShowPaths = std::move(paths);
        for (auto& [k, v] : mappings) t.audioMappings[k] = v;
    });
    return ok();
}

void ShowCatalogue::storeShow(const std::string& name, const std::string& resolvedPath,
                              std::shared_ptr<const LSSShow> show, const AudioMappings& mappings) {
    update([&](CatalogueTables& t) {
        t.activeShows[name] = std::move(show);
        t.resolvedShowPaths[resolvedPath] = name;
        for (const auto& [k, v] : mappings) t.audioMappings[k] = v;
    });
}

std::vector<std::string> ShowCatalogue::updateSequenceMapping(std::string_view sequencePath,
                                                              const SequenceInfo& info) {
    // Windows file names ignore letter case; compare the way the host compares.
    auto key = [](std::string p) {
        p = normalizePath(p);
        if (hostPathStyle() == PathStyle::Windows)
            for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return p;
    };
    const std::string target = key(std::string(sequencePath));
    std::vector<std::string> keys;
    update([&](CatalogueTables& t) {
        std::set<std::string> entries;
        for (const auto& [entry, _] : t.audioMappings) entries.insert(entry);
        for (const auto& [_, show] : t.activeShows) {
            for (const auto& seq : show->Sequences) {
                if (!seq.CleanupFile.empty()) entries.insert(seq.CleanupFile);
                entries.insert(seq.SequenceFiles.begin(), seq.SequenceFiles.end());
            }
        }
        // Resolved as the show-file readers resolve them, so the keys match theirs.
        for (const auto& entry : entries) {
            const std::string resolved = isAbsolutePath(entry) ? entry : joinPath(paths_.NonAudioPath, entry);
            if (key(resolved) == target) keys.push_back(entry);
        }
        if (keys.empty()) keys.push_back(baseName(sequencePath));
        for (const auto& k : keys) t.audioMappings[k] = info;
    });
    return keys;
}

void ShowCatalogue::clearShowsAndMappings() {
    update([](CatalogueTables& t) {
        t.activeShows.clear();
        t.audioMappings.clear();
    });
}

std::shared_ptr<const LSSShow> ShowCatalogue::findShow(std::string_view name) const {
    const auto t = snapshot();
    const auto it = t->activeShows.find(std::string(name));
    return it == t->activeShows.end() ? nullptr : it->second;
}

std::optional<SequenceInfo> ShowCatalogue::findAudioMapping(std::string_view entry) const {
    const auto t = snapshot();
    const auto it = t->audioMappings.find(std::string(entry));
    if (it == t->audioMappings.end()) return std::nullopt;
    return it->second;
}

std::vector<ShowSection> ShowCatalogue::groupSequencesBySections(const LSSShow& show) const {
    return lor::groupSequencesBySections(show, snapshot()->audioMappings);
}

void ShowCatalogue::printShowSummary() const {
    const auto t = snapshot();
    const auto& mappings = t->audioMappings;
    log_.info("==================== LOR SHOW SUMMARY ====================");
    if (t->activeShows.empty()) {
        log_.info("No shows loaded");
        return;
    }
    auto fileLine = [&](const std::string& branch, const std::string& file, const std::string& constraint) {
        const auto m = mappings.find(file);
        std::string line = branch + (m != mappings.end() ? " 🎵 " : " 📝 ") + file;
        if (!constraint.empty()) line += " [⏱️ " + formatTimecode(constraint) + "]";
        if (m != mappings.end()) line += " → 🎶 " + baseName(m->second.AudioFile) + seconds1(m->second.DurationSecs);
        return line;
    };
    for (const auto& [name, show] : t->activeShows) {
        log_.info("📁 SHOW: " + name);
        log_.info("   📄 LSS File: " + show->Filepath);
        const auto sections = lor::groupSequencesBySections(*show, mappings);
        if (sections.empty()) log_.info("   └── (no sections)");
        for (size_t si = 0; si < sections.size(); ++si) {
            const ShowSection& section = sections[si];
            const bool lastSection = si + 1 == sections.size();
            const bool mainShow = section.Name == "Main Show";
            size_t mapped = 0;
            for (const auto& seq : section.Sequences) mapped += mappedCount(seq, mappings);
            std::string header = std::string(lastSection ? "   └──" : "   ├──") + " 📁 " + section.Name;
            if (mainShow && mapped >= 2) header += " (Looping)";
            log_.info(header);
            auto branch = [&](bool closing) -> std::string {
                if (lastSection) return closing ? "       └──" : "       ├──";
                return closing ? "   │   └──" : "   │   ├──";
            };
            for (size_t qi = 0; qi < section.Sequences.size(); ++qi) {
                const LSSSequence& seq = section.Sequences[qi];
                const bool lastSeq = qi + 1 == section.Sequences.size();
                for (size_t fi = 0; fi < seq.SequenceFiles.size(); ++fi) {
                    const bool closing = lastSeq && fi + 1 == seq.SequenceFiles.size() && seq.CleanupFile.empty();
                    const std::string constraint = fi < seq.TimeConstraints.size() ? seq.TimeConstraints[fi] : "";
                    log_.info(fileLine(branch(closing), seq.SequenceFiles[fi], constraint));
                }
                if (!seq.CleanupFile.empty()) {
                    const std::string duration = seq.Duration == "PT0S" ? "" : seq.Duration;
                    std::string line = fileLine(branch(lastSeq), seq.CleanupFile, duration);
                    if (mainShow) line += " (ends section)";
                    log_.info(line);
                }
            }
        }
        log_.info("");
    }
    log_.info("🎶 AUDIO MAPPINGS SUMMARY:");
    if (mappings.empty()) log_.info("   └── (no audio mappings found)");
    size_t i = 0;
    for (const auto& [entry, info] : mappings) {
        const bool last = ++i == mappings.size();
        log_.info(std::string(last ? "   └──" : "   ├──") + " " + entry + " → " + baseName(info.AudioFile) +
                  seconds1(info.DurationSecs));
    }
    log_.info("=========================================================");
}

}  // namespace lumitrove::lor
