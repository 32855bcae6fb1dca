#include "internal/core/lor/integration.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "internal/core/cloud/codec.hpp"
#include "internal/core/health/health.hpp"
#include "internal/core/lor/path_rules.hpp"
#include "internal/core/lor/registry_value.hpp"
#include "internal/core/lor/timecode_math.hpp"
#include "internal/core/runtime/task.hpp"
#include "internal/platform/std_io.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove::lor {

namespace {

std::string fileBase(const std::string& path) {
    auto pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// LOR's own folders are Windows paths; the stand-in registry of other hosts holds host paths.
PathStyle styleOf(std::string_view path) {
    bool windowsLike = path.find('\\') != std::string_view::npos ||
                       (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])));
    return windowsLike ? PathStyle::Windows : hostPathStyle();
}

std::string stripExtension(const std::string& name) {
    auto slash = name.find_last_of("/\\");
    auto dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
    return name.substr(0, dot);
}

std::string fmt1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

LORConfig getLORConfig(const SettingsTable& settings, const Logger& log) {
    LORConfig c;
    if (auto v = settingValue(settings, "ArtNetInterface"); !v.empty()) c.ArtNetInterface = v;
    if (auto v = settingValue(settings, "LOR_APIEndpoint"); !v.empty()) c.APIEndpoint = v;
    if (auto v = settingValue(settings, "LOR_MaxSequenceFileMB"); !v.empty()) {
        char* end = nullptr;
        errno = 0;
        long long n = std::strtoll(v.c_str(), &end, 10);
        bool whole = end == v.c_str() + v.size() && errno == 0 && (std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-' || v[0] == '+');
        if (!whole || n < 1) {
            log.warn("Invalid LOR_MaxSequenceFileMB value, using default", "value", v);
        } else {
            c.MaxSequenceFileMB = static_cast<int>(std::min<long long>(n, 1 << 20));
        }
    }
    return c;
}

Result<LORPaths> readLORRegistryPaths(const platform::Registry& registry, const Logger& log) {
    auto read = [&](std::string_view name) -> Result<std::string> {
        auto v = readLORRegistryValue(registry, "HKCU", kLORRegistryKey, name);
        if (v) return v;
        return readLORRegistryValue(registry, "HKLM", kLORRegistryKey, name);
    };
    LORPaths p;
    auto common = read("CommonDataPath");
    if (!common) return common.error().wrap("CommonDataPath not found in registry");
    p.CommonDataPath = *common;
    auto audio = read("AudioPath");
    if (!audio) return audio.error().wrap("AudioPath not found in registry");
    p.AudioPath = *audio;
    auto nonAudio = read("NonAudioPath");
    if (nonAudio) {
        p.NonAudioPath = *nonAudio;
    } else {
        log.warn("NonAudioPath not found in registry, deriving from CommonDataPath");
        auto style = styleOf(p.CommonDataPath);
        p.NonAudioPath = normalizePath(style, joinPath(style, joinPath(style, p.CommonDataPath, ".."), "Sequences"));
    }
    log.debug("LOR registry paths loaded", "CommonDataPath", p.CommonDataPath, "AudioPath", p.AudioPath, "NonAudioPath",
              p.NonAudioPath);
    return p;
}

LORIntegration::LORIntegration(LORConfig config, LORPaths paths, LORDeps deps)
    : config_(std::move(config)),
      paths_(std::move(paths)),
      deps_(std::move(deps)),
      log_(deps_.log),
      clock_(deps_.scheduler->clock()),
      problems_(std::make_shared<ProblemFileTable>(clock_)),
      catalogue_(paths_, config_.MaxSequenceFileMB, log_, problems_),
      mediaCache_(log_, clock_, deps_.hasher),
      apiClient_(config_.APIEndpoint, log_, clock_, deps_.httpGet, deps_.pause),
      ctx_(Context::background()) {
    currentSequence_.store(std::make_shared<const std::string>());
}

LORIntegration::~LORIntegration() {
    ctx_->cancel();
    cancelPreload();
    stopCacheCleanup();
    wg_.wait();
}

Result<std::unique_ptr<LORIntegration>> LORIntegration::NewLORIntegration(const SettingsTable& settings,
                                                                          const platform::Registry& registry,
                                                                          LORDeps deps) {
    auto config = getLORConfig(settings, deps.log);
    auto paths = readLORRegistryPaths(registry, deps.log);
    if (!paths) return paths.error().wrap("failed to read LOR registry paths");
    return std::make_unique<LORIntegration>(std::move(config), std::move(*paths), std::move(deps));
}

std::vector<std::pair<std::string, std::string>> LORIntegration::mappingList() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto tables = catalogue_.snapshot();
    if (!tables) return out;
    for (const auto& [key, info] : tables->audioMappings) out.emplace_back(key, info.AudioFile);
    return out;
}

void LORIntegration::onFiles(std::string name, std::function<void()> fn) {
    runCounted(deps_.runtime->files().get_executor(), std::move(name), std::move(fn));
}

void LORIntegration::runCounted(boost::asio::any_io_executor ex, std::string name, std::function<void()> fn) {
    wg_.add(1);
    postTask(std::move(ex), std::move(name), log_, [this, fn = std::move(fn)] {
        struct Done {
            WaitGroup& wg;
            ~Done() { wg.done(); }
        } done{wg_};
        fn();
    });
}

void LORIntegration::cacheCleanupLoop() {
    std::lock_guard lock(cleanupMutex_);
    if (cleanupStopped_ || ctx_->cancelled()) return;
    cleanupTimer_ = deps_.scheduler->after(MediaCache::kCleanupPeriod, [this] {
        {
            // Counted before the timer's owner can finish stopping, so Stop waits for the sweep.
            std::lock_guard lock(cleanupMutex_);
            if (cleanupStopped_) return;
            wg_.add(1);
        }
        // The sweep waits for a catalogue rebuild in progress: not on the timer's thread.
        postTask(deps_.runtime->files().get_executor(), "cacheCleanup", log_, [this] {
            struct Done {
                WaitGroup& wg;
                ~Done() { wg.done(); }
            } done{wg_};
            if (ctx_->cancelled()) return;
            mediaCache_.cleanupExpiredEntries();
            cacheCleanupLoop();
        });
    });
}

void LORIntegration::stopCacheCleanup() {
    std::lock_guard lock(cleanupMutex_);
    cleanupStopped_ = true;
    if (cleanupTimer_) cleanupTimer_->stop();
    cleanupTimer_.reset();
}

Status LORIntegration::Start() {
    log_.info("Starting LOR integration");
    cacheCleanupLoop();

    if (auto err = catalogue_.loadShowSchedule()) return err->wrap("failed to load show schedule");
    if (auto err = catalogue_.parseShowFiles()) return err->wrap("failed to parse show files");
    mediaCache_.buildMediaCache(mappingList());
    if (deps_.startFileWatching) {
        if (auto err = deps_.startFileWatching(*this)) log_.warn("Failed to start file watching", "error", *err);
    }
    if (deps_.startListener) {
        if (auto err = deps_.startListener(ctx_)) return err->wrap("failed to start ArtNet listener");
    }
    auto tables = catalogue_.snapshot();
    log_.info("LOR integration started successfully", "showCount", tables ? tables->activeShows.size() : 0,
              "audioMappings", tables ? tables->audioMappings.size() : 0);
    catalogue_.printShowSummary();
    return ok();
}

Status LORIntegration::Stop() {
    log_.info("Stopping LOR integration");
    ctx_->cancel();
    stopCacheCleanup();
    cancelPreload();
    if (deps_.stopListener) deps_.stopListener();
    if (deps_.stopFileWatching) deps_.stopFileWatching();
    wg_.wait();
    mediaCache_.clear();
    catalogue_.clearShowsAndMappings();
    log_.info("LOR integration stopped successfully");
    return ok();
}

std::shared_ptr<const LORShowInfo> LORIntegration::getLORCurrentShow() const {
    auto s = currentShow_.load();
    return s && !s->Name.empty() ? s : nullptr;
}

std::string LORIntegration::getLORCurrentSequence() const {
    auto s = currentSequence_.load();
    return s ? *s : std::string();
}

health::CatalogueStats LORIntegration::catalogueHealth() const {
    health::CatalogueStats c;
    c.known = true;
    auto tables = catalogue_.snapshot();
    if (!tables) return c;
    std::unordered_map<std::string, std::string> hashes;
    for (auto& [path, hash] : mediaCache_.snapshot()) hashes.emplace(std::move(path), std::move(hash));
    auto exists = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(platform::pathFromUtf8(path), ec);  // names are UTF-8 on every host
    };
    std::set<std::string> audioFiles;
    for (const auto& [key, info] : tables->audioMappings)
        if (!info.AudioFile.empty()) audioFiles.insert(info.AudioFile);
    for (const auto& f : audioFiles) {
        auto h = hashes.find(f);
        if ((h == hashes.end() || h->second.empty()) && exists(f)) ++c.toHash;
    }

    auto current = getLORCurrentShow();
    c.currentShowOnly = current && current->Mode != "live";
    std::set<std::string> seen;  // a song met twice in the show counts once
    for (const auto& [name, show] : tables->activeShows) {
        if (!show || (c.currentShowOnly && name != current->Name)) continue;
        for (const auto& seq : show->Sequences) {
            for (const auto& file : seq.SequenceFiles) {
                auto m = tables->audioMappings.find(file);
                if (m == tables->audioMappings.end() || m->second.AudioFile.empty()) continue;  // no song: lights only
                const std::string& audio = m->second.AudioFile;
                if (!seen.insert(audio).second) continue;
                ++c.songs;
                if (!exists(audio)) {
                    c.missingAudio.push_back(audio);
                } else if (auto h = hashes.find(audio); h == hashes.end() || h->second.empty()) {
                    c.noHash.push_back(audio);
                }
            }
        }
    }
    return c;
}

void LORIntegration::PopulateGlobalMediaCache() {
    log_.debug("Populating global media cache from LOR integration");
    std::unordered_map<std::string, std::string> catalogue;
    std::unordered_map<std::string, bool> distinct;
    for (const auto& [path, hash] : mediaCache_.snapshot()) {
        catalogue[path] = hash;
        catalogue[fileBase(path)] = hash;
        distinct[hash] = true;
    }
    size_t count = distinct.size();
    if (deps_.replaceCatalogue) deps_.replaceCatalogue(std::move(catalogue));
    log_.info("Global media cache populated from LOR", "files_count", count);
}

// ---- Timecode to audio ----

void LORIntegration::handleTimecodeEvent(const TimecodeEvent& tc) {
    if (isZeroTimecode(tc)) return;
    auto show = currentShow_.load();
    if (!show || show->Name.empty()) return;
    const double t = timecodeSeconds(tc.Hours, tc.Minutes, tc.Seconds, tc.Frames, tc.Type);
    const std::string timecode = FormatTimecode(tc);
    Mapped m = show->Mode == "live" ? mapLiveTimecode(*show, timecode, t) : mapTimecodeToAudio(*show, timecode, t);
    if (m.audioPath.empty() || m.hash.empty()) return;
    if (deps_.health) deps_.health->position(m.position, tc.Timestamp);
    double ts = std::chrono::duration<double, std::milli>(sinceProcessStart()).count();
    if (auto err = sendAudioPositionSync(m.hash, show->Name, timecode, m.audioPath, m.position, ts, m.duration)) {
        log_.error("Failed to send audio position sync", "error", *err, "audioFile", fileBase(m.audioPath),
                   "positionInSong", m.position, "timecode", timecode);
    }
}

LORIntegration::Mapped LORIntegration::mapLiveTimecode(const LORShowInfo& show, const std::string& timecode, double t) {
    if (!show.isLiveModeInfo()) {
        log_.debug("Live mode info not available despite being in live mode");
        return {};
    }
    const auto& cues = *show.CueList;
    if (cues.empty()) {
        log_.debug("No cues in live mode cue list");
        return {};
    }
    struct Candidate {
        const CueListItem* cue;
        double start, end;
    };
    std::vector<Candidate> candidates;
    for (const auto& item : cues) {
        if (!item.Cue || item.Cue->TimeCode.empty()) continue;
        double start = parseSimpleTimecode(item.Cue->TimeCode);
        double duration = parseDurationString(item.Duration);
        if (duration <= 0) {
            log_.warn("Cue has no valid duration, using default", "cueTitle", item.Title, "durationString", item.Duration);
            duration = 300;
        }
        candidates.push_back({&item, start, start + duration});
    }
    if (candidates.empty()) return {};
    std::vector<const Candidate*> matches;
    for (const auto& c : candidates)
        if (c.start <= t && t <= c.end) matches.push_back(&c);
    const Candidate* chosen = nullptr;
    if (matches.size() == 1) {
        chosen = matches[0];
    } else if (matches.size() > 1) {
        log_.warn("Multiple cues match current timecode (overlapping cues)", "matchCount", matches.size(), "timecode",
                  timecode);
        chosen = matches[0];
    } else {
        double best = 0;
        for (const auto& c : candidates) {
            double d = t < c.start ? c.start - t : (t > c.end ? t - c.end : 0);
            if (!chosen || d < best) {
                chosen = &c;
                best = d;
            }
        }
    }
    const auto& cue = *chosen->cue;
    if (!cue.Title.empty()) {
        setCurrentSequence(cue.Title);
    } else if (!cue.MediaFilepath.empty()) {
        setCurrentSequence(fileBase(cue.MediaFilepath));
    }
    double position = std::max(0.0, t - chosen->start);
    auto hash = cue.MediaFilepath.empty() ? std::optional<std::string>("") : hashForPlayback(cue.MediaFilepath);
    if (!hash) return {};
    if (hash->empty()) {
        log_.warn("Failed to get hash for live mode audio file", "file", cue.MediaFilepath);
        return {};
    }
    return {cue.MediaFilepath, *hash, position, chosen->end - chosen->start};
}

LORIntegration::Mapped LORIntegration::mapTimecodeToAudio(const LORShowInfo& show, const std::string& timecode, double t) {
    auto tables = catalogue_.snapshot();
    if (!tables) return {};
    auto it = tables->activeShows.find(show.Name);
    if (it == tables->activeShows.end() || !it->second) return {};
    struct Match {
        std::string sequenceFile;
        double start, end;
        const SequenceInfo* info;
    };
    std::vector<Match> matches;
    for (const auto& seq : it->second->Sequences) {
        for (size_t j = 0; j < seq.TimeConstraints.size(); ++j) {
            double start = parseTimecodeConstraint(seq.TimeConstraints[j], log_);
            if (start < 0 || j >= seq.SequenceFiles.size()) continue;
            auto m = tables->audioMappings.find(seq.SequenceFiles[j]);
            if (m == tables->audioMappings.end()) continue;
            double end = start + m->second.DurationSecs;
            if (start <= t && t <= end) matches.push_back({seq.SequenceFiles[j], start, end, &m->second});
        }
    }
    if (matches.size() >= 2) {
        std::vector<std::string> descriptions;
        for (const auto& m : matches) descriptions.push_back(m.sequenceFile + " (" + fmt1(m.start) + "-" + fmt1(m.end) + ")");
        std::lock_guard lock(conflictMutex_);
        if (descriptions != lastConflictShows_) {
            lastConflictTimecode_ = timecode;
            lastConflictShows_ = descriptions;
            log_.error("TRUE OVERLAP DETECTED - Multiple sequences contain this timecode", "timecode", timecode, "show",
                       show.Name, "conflictCount", matches.size(), "matchingSequences", descriptions);
        }
        return {};
    }
    if (matches.empty()) {
        std::lock_guard lock(conflictMutex_);
        lastConflictTimecode_.clear();
        lastConflictShows_.clear();
        return {};
    }
    {
        std::lock_guard lock(conflictMutex_);
        if (!lastConflictShows_.empty()) {
            log_.info("Conflict resolved - single sequence match found", "previousConflictCount", lastConflictShows_.size());
            lastConflictTimecode_.clear();
            lastConflictShows_.clear();
        }
    }
    const auto& m = matches[0];
    std::string audio = m.info->AudioFile;
    auto hash = audio.empty() ? std::optional<std::string>("") : hashForPlayback(audio);
    if (!hash) return {};
    if (hash->empty()) {
        log_.warn("Failed to get hash for matched audio file", "sequenceFile", m.sequenceFile, "audioFile", audio);
        return {};
    }
    setCurrentSequence(m.sequenceFile);
    return {audio, *hash, t - m.start, m.end - m.start};
}

std::optional<std::string> LORIntegration::hashForPlayback(const std::string& path) {
    if (auto entry = mediaCache_.getCacheEntry(path)) return entry->Hash;
    std::error_code ec;
    if (!std::filesystem::exists(platform::pathFromUtf8(path), ec)) return "";
    {
        std::lock_guard lock(hashingMutex_);
        if (!hashing_.insert(path).second) return std::nullopt;
    }
    // Hashing a whole audio file takes far longer than a frame of timecode: the readings that
    // come meanwhile are skipped, and the first one after the hash is known starts the song.
    onFiles("hash audio file", [this, path] {
        mediaCache_.lookUpOrAdd(path);
        std::lock_guard lock(hashingMutex_);
        hashing_.erase(path);
    });
    return std::nullopt;
}

Status LORIntegration::sendAudioPositionSync(const std::string& hash, const std::string& showName,
                                             const std::string& timecode, const std::string& audioPath, double position,
                                             double timestampMs, double durationSecs) {
    std::lock_guard lock(syncRateMutex_);
    const SteadyTime now = clock_.now();
    auto elapsed = now - lastSyncTime_;
    const bool sameSong = hash == lastSyncHash_;
    std::string reason;
    if (!sameSong) {
        reason = "new song detected";
    } else if (lastSyncPosition_ - position > 1.0) {
        return ok();
    } else if (elapsed < std::chrono::milliseconds(500)) {
        return ok();
    } else {
        char buf[96];
        std::snprintf(buf, sizeof buf, "500ms elapsed (%.0fms since last sync)",
                      std::chrono::duration<double, std::milli>(elapsed).count());
        reason = buf;
    }
    if (!sameSong) {
        log_.info("Sending start command to Lumitrove", "audioHash", hash);
        if (auto err = sendAudioCommandSync(hash, "start")) {
            log_.error("Failed to send start command to Lumitrove", "error", *err, "audioHash", hash);
        } else {
            log_.info("Successfully sent start command to Lumitrove", "audioHash", hash);
        }
        if (deps_.health) deps_.health->songStarted(audioPath, hash, durationSecs);
        if (auto show = currentShow_.load(); show && !show->Name.empty()) {
            runCounted(deps_.runtime->executor(), "triggerPreloadForAudioFile", [this, audioPath, show] {
                if (!ctx_->cancelled()) triggerPreloadForAudioFile(audioPath, show);
            });
        }
    }
    log_.debug("Mapped timecode to audio using TimeConstraints", "timecode", timecode, "show", showName, "audioFile",
               fileBase(audioPath), "position", position, "reason", reason);
    cloud::ClientMessage msg;
    msg.MsgType = "pos";
    msg.Hash = hash;
    msg.Position = position;
    msg.Timestamp = timestampMs;
    if (auto err = deps_.sender->sendWsMessage(1, cloud::marshal(msg))) return err;
    lastSyncTime_ = now;
    lastSyncHash_ = hash;
    lastSyncPosition_ = position;
    lastActiveAudioHash_ = hash;
    log_.debug("Successfully sent sync to Lumitrove", "audioHash", hash, "position", position);
    return ok();
}

Status LORIntegration::sendAudioCommandSync(const std::string& hash, const std::string& command) {
    cloud::ClientMessage msg;
    msg.MsgType = "cmd";
    msg.Hash = hash;
    msg.Command = command;
    return deps_.sender->sendWsMessage(1, cloud::marshal(msg));
}

void LORIntegration::handleTimecodeStop(bool silence) {
    log_.info("Timecode returned to 00:00:00 - song ended or show stopped");
    setCurrentSequence("");
    cancelPreload();
    std::string hash;
    {
        std::lock_guard lock(syncRateMutex_);
        hash = lastActiveAudioHash_;
        lastActiveAudioHash_.clear();
        lastSyncHash_.clear();
        lastSyncTime_ = SteadyTime{};
        lastSyncPosition_ = 0;
    }
    {
        std::lock_guard lock(preloadMutex_);
        lastPreloadedHash_.clear();
    }
    {
        std::lock_guard lock(conflictMutex_);
        lastConflictTimecode_.clear();
        lastConflictShows_.clear();
    }
    if (hash.empty()) return;
    if (deps_.health) deps_.health->songStopped(silence);
    log_.info("Sending stop command to Lumitrove", "audioHash", hash);
    if (auto err = sendAudioCommandSync(hash, "Stop")) {
        log_.error("Failed to send stop command to Lumitrove", "error", *err, "audioHash", hash);
    } else {
        log_.info("Successfully sent stop command to Lumitrove", "audioHash", hash);
    }
}

// ---- Show state ----

void LORIntegration::triggerAPIStatusCheck() {
    // The request blocks, so it runs on the blocking pool; its 3 s count from when it starts, not
    // from when it was queued.
    runCounted(deps_.runtime->blocking().get_executor(), "triggerAPIStatusCheck", [this] {
        if (ctx_->cancelled()) return;
        auto ctx = ctx_->child();
        auto deadline = clock_.now() + std::chrono::seconds(3);
        auto timer = deps_.scheduler->after(std::chrono::seconds(3), [ctx] { ctx->cancel(); });
        auto status = apiClient_.GetPlayerStatus(ctx, deadline);
        timer->stop();
        if (!status) {
            log_.debug("Failed to get LOR player status", "error", status.error());
            return;
        }
        handleShowStateTransition(*status);
    });
}

void LORIntegration::handleShowStateTransition(const std::optional<LORPlayerStatus>& status) {
    auto previous = currentShow_.load();
    if (previous && previous->Name.empty()) previous = nullptr;
    if (!status) {
        log_.error("LOR API returned nil status");
        return;
    }
    std::shared_ptr<const LORShowInfo> next;
    if (status->PlayerMode == "show" && status->ActiveShow) {
        std::string stripped = stripExtension(status->ActiveShow->Name);
        auto tables = catalogue_.snapshot();
        if (tables && tables->activeShows.count(stripped)) {
            next = std::make_shared<const LORShowInfo>(LORShowInfo{stripped, "show", nullptr});
            log_.debug("LOR API returned valid show", "originalName", status->ActiveShow->Name, "matchedName", stripped,
                       "playerMode", status->PlayerMode);
        } else {
            std::vector<std::string> names;
            if (tables)
                for (const auto& [name, s] : tables->activeShows) names.push_back(name);
            log_.debug("LOR API returned show not found in parsed shows", "showName", status->ActiveShow->Name,
                       "strippedName", stripped, "playerMode", status->PlayerMode, "availableShows", names);
        }
    } else if (status->PlayerMode == "live") {
        auto cues = std::make_shared<const std::vector<CueListItem>>(status->CueList);
        bool hasPlaying = std::any_of(cues->begin(), cues->end(), [](const CueListItem& c) { return c.IsPlaying; });
        std::string name = previous && previous->isLiveModeInfo() ? previous->Name : "Live Mode";
        next = std::make_shared<const LORShowInfo>(LORShowInfo{name, "live", cues});
        currentShow_.store(next);
        log_.debug(previous && previous->isLiveModeInfo() ? "Updated live mode cue list" : "LOR API in live mode",
                   "playerMode", status->PlayerMode, "cueCount", cues->size(), "hasPlayingCue", hasPlaying);
    }

    bool changed = false;
    if (!previous && next) {
        log_.info("LOR show started", "show", next->Name, "mode", next->Mode);
        handleShowStart(*next);
        changed = true;
    } else if (previous && !next) {
        log_.info("LOR show stopped", "previousShow", previous->Name);
        handleShowStop(*previous);
        changed = true;
    } else if (previous && next && previous->Name != next->Name) {
        log_.info("LOR show changed", "from", previous->Name, "to", next->Name);
        handleShowStop(*previous);
        handleShowStart(*next);
        changed = true;
    }
    if (!next) {
        currentShow_.store(std::make_shared<const LORShowInfo>());
    } else if (next->Mode != "live") {
        currentShow_.store(next);
    }
    if (!changed && next) {
        log_.debug("Updated LOR show status", "show", next->Name, "mode", next->Mode, "playing", status->IsPlaying,
                   "position", status->Position);
    }
}

void LORIntegration::handleShowStart(const LORShowInfo& show) {
    log_.info("LOR show started - waiting for first non-zero timecode to determine audio mapping", "show", show.Name,
              "mode", show.Mode);
}

void LORIntegration::handleShowStop(const LORShowInfo& show) {
    log_.info("LOR show stopped", "show", show.Name);
    setCurrentSequence("");
}

// ---- Preload ----

void LORIntegration::triggerPreloadForAudioFile(const std::string& audioPath, std::shared_ptr<const LORShowInfo> show) {
    auto tables = catalogue_.snapshot();
    if (tables) {
        for (const auto& [entry, info] : tables->audioMappings) {
            if (info.AudioFile == audioPath) {
                triggerPreload(entry, std::move(show));
                return;
            }
        }
    }
    log_.debug("No sequence file found for audio file, skipping preload", "audioFile", fileBase(audioPath));
}

void LORIntegration::triggerPreload(const std::string& sequenceFile, std::shared_ptr<const LORShowInfo> show) {
    std::lock_guard lock(preloadMutex_);
    if (preloadTimer_) preloadTimer_->stop();
    preloadTimer_ = deps_.scheduler->after(std::chrono::seconds(10), [this, sequenceFile, show] {
        // The next song of a live cue list may need hashing: not on the timer's thread.
        onFiles("preload", [this, sequenceFile, show] { preloadNextSong(sequenceFile, *show); });
    });
}

void LORIntegration::preloadNextSong(const std::string& sequenceFile, const LORShowInfo& show) {
    {
        auto [audio, hash] = findNextSongInSection(sequenceFile, show);
        if (audio.empty() || hash.empty()) {
            log_.debug("No next song found for preloading", "currentSequence", sequenceFile);
            return;
        }
        {
            std::lock_guard l(preloadMutex_);
            if (hash == lastPreloadedHash_) {
                log_.debug("Song already preloaded, skipping", "audioHash", hash);
                return;
            }
            lastPreloadedHash_ = hash;
        }
        if (auto err = sendPreloadMessage(audio, hash))
            log_.error("Failed to send preload message", "error", *err, "audioFile", fileBase(audio));
    }
}

void LORIntegration::cancelPreload() {
    std::lock_guard lock(preloadMutex_);
    if (preloadTimer_) {
        preloadTimer_->stop();
        preloadTimer_.reset();
    }
}

std::pair<std::string, std::string> LORIntegration::findNextSongInSection(const std::string& sequenceFile,
                                                                          const LORShowInfo& show) {
    if (show.Mode == "live") {
        auto current = currentShow_.load();
        if (!current || !current->isLiveModeInfo()) return {};
        const auto& cues = *current->CueList;
        for (size_t i = 0; i < cues.size(); ++i) {
            if (!cues[i].IsPlaying) continue;
            if (i + 1 >= cues.size()) return {};
            const std::string& media = cues[i + 1].MediaFilepath;
            std::error_code ec;
            if (media.empty()) return {};
            if (std::filesystem::exists(platform::pathFromUtf8(media), ec)) {
                (void)std::filesystem::file_size(platform::pathFromUtf8(media), ec);
                if (ec) return {};
            }
            std::string hash = mediaCache_.lookUpOrAdd(media);
            if (hash.empty()) return {};
            return {media, hash};
        }
        return {};
    }
    auto tables = catalogue_.snapshot();
    if (!tables) return {};
    auto it = tables->activeShows.find(show.Name);
    if (it == tables->activeShows.end() || !it->second) return {};
    auto sections = catalogue_.groupSequencesBySections(*it->second);
    for (const auto& section : sections) {
        if (section.Name != "Main Show") continue;
        const auto& entries = section.Sequences;
        for (size_t e = 0; e < entries.size(); ++e) {
            const auto& files = entries[e].SequenceFiles;
            for (size_t f = 0; f < files.size(); ++f) {
                if (files[f] != sequenceFile) continue;
                // Forward from here, then around from the section's start.
                std::vector<std::string> order;
                for (size_t k = f + 1; k < files.size(); ++k) order.push_back(files[k]);
                for (size_t x = e + 1; x < entries.size(); ++x)
                    for (const auto& sf : entries[x].SequenceFiles) order.push_back(sf);
                for (size_t x = 0; x < e; ++x)
                    for (const auto& sf : entries[x].SequenceFiles) order.push_back(sf);
                for (size_t k = 0; k < f; ++k) order.push_back(files[k]);
                for (const auto& candidate : order) {
                    auto m = tables->audioMappings.find(candidate);
                    if (m == tables->audioMappings.end()) continue;
                    if (auto entry = mediaCache_.getCacheEntry(m->second.AudioFile)) return {m->second.AudioFile, entry->Hash};
                }
                return {};
            }
        }
    }
    return {};
}

Status LORIntegration::sendPreloadMessage(const std::string& audioPath, const std::string& hash) {
    cloud::ClientMessage msg;
    msg.MsgType = "nxt";
    msg.Hashes = std::vector<std::string>{hash};
    log_.info("Preloading next song", "audioFile", fileBase(audioPath), "audioHash", hash);
    if (auto err = deps_.sender->sendWsMessage(1, cloud::marshal(msg))) return err->wrap("failed to send preload message");
    if (deps_.health) deps_.health->nextAnnounced(audioPath);
    log_.info("Successfully sent preload message", "audioHash", hash);
    return ok();
}

}  // namespace lumitrove::lor
