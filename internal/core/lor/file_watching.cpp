#include "internal/core/lor/file_watching.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "internal/core/lor/audio_mappings.hpp"
#include "internal/core/lor/loredit_reader.hpp"
#include "internal/core/lor/lss_reader.hpp"
#include "internal/core/lor/media_cache.hpp"
#include "internal/core/lor/path_rules.hpp"
#include "internal/core/runtime/task.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove::lor {

namespace fs = std::filesystem;

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool createdOrWritten(FsOp kinds) { return has(kinds, FsOp::Create) || has(kinds, FsOp::Write); }

std::optional<int64_t> fileSize(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(platform::pathFromUtf8(path), ec);
    if (ec) return std::nullopt;
    return static_cast<int64_t>(size);
}

}  // namespace

struct LORFileWatcher::Watcher {
    std::string root;
    std::unique_ptr<platform::FsWatcher> watcher;
};

LORFileWatcher::LORFileWatcher(Scheduler& scheduler, boost::asio::any_io_executor tasks)
    : scheduler_(scheduler), tasks_(std::move(tasks)) {}

LORFileWatcher::~LORFileWatcher() { stopFileWatching(); }

Status LORFileWatcher::startFileWatching(LORIntegration& lor) {
    {
        std::lock_guard lock(watcherMutex_);
        if (lor_) return Error("file watching already started");
        lor_ = &lor;
        log_ = lor.log();
        eventDebouncer_ = EventDebouncer::NewEventDebouncer(scheduler_, kDebounce);
    }
    const LORPaths& paths = lor.paths();
    std::vector<std::string> roots{paths.CommonDataPath, paths.AudioPath};
    if (!paths.NonAudioPath.empty()) roots.push_back(paths.NonAudioPath);
    if (roots.size() > maxWatchers) {
        return Error("too many paths to watch: " + std::to_string(roots.size()) + " (max " +
                     std::to_string(maxWatchers) + ")");
    }
    for (const auto& root : roots) {
        if (auto err = addDirectoryWatcher(root)) log_.warn("Failed to watch directory", "path", root, "error", *err);
    }
    log_.debug("Started file watching for LOR directories", "pathCount", watcherCount());
    return ok();
}

Status LORFileWatcher::addDirectoryWatcher(const std::string& root) {
    if (!lor_) return Error("file watching not started");
    std::error_code ec;
    if (!fs::exists(platform::pathFromUtf8(root), ec)) return Error("directory does not exist: " + root);
    auto created = platform::newFsWatcher(platform::FsWatchOptions{kWatcherBuffer});
    if (!created) return created.error().wrap("failed to create watcher for " + root);
    auto watcher = std::make_shared<Watcher>(Watcher{root, std::move(created).value()});

    auto addFolder = [&](const std::string& folder) {
        if (auto err = watcher->watcher->add(folder)) {
            log_.warn("Failed to watch subdirectory", "path", folder, "error", *err);
        } else {
            log_.debug("Added directory to watcher", "path", folder);
        }
    };
    addFolder(root);
    // A folder that cannot be listed ends the walk: a partly watched tree would miss changes silently.
    fs::recursive_directory_iterator it(platform::pathFromUtf8(root), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) addFolder(normalizePath(platform::pathToUtf8(it->path())));
    }
    if (ec) {
        watcher->watcher->close();
        return Error(ec.message()).wrap("failed to walk directory " + root);
    }

    {
        std::lock_guard lock(watcherMutex_);
        if (stopped_) {
            watcher->watcher->close();
            return Error("file watching stopped");
        }
        fileWatchers_.push_back(watcher);
        lor_->waitGroup().add(1);
        loops_.emplace_back([this, watcher] { watcherLoop(watcher); });
    }
    log_.debug("Started file watcher", "path", root);
    return ok();
}

void LORFileWatcher::watcherLoop(std::shared_ptr<Watcher> w) {
    const ContextPtr ctx = lor_->context();
    try {
        log_.debug("Started file watcher loop", "basePath", w->root);
        // Cancelling the integration wakes the loop by closing its watcher.
        auto reg = ctx->onCancel([w] { w->watcher->close(); });
        while (true) {
            auto notice = w->watcher->next();
            if (ctx->cancelled()) {
                log_.debug("File watcher loop stopping", "basePath", w->root);
                break;
            }
            if (!notice) {
                log_.debug("File watcher events channel closed", "basePath", w->root);
                break;
            }
            if (auto* ev = std::get_if<platform::FsEvent>(&*notice)) {
                handleFileSystemEvent(ev->path, ev->op);
                continue;
            }
            const Error& err = std::get<Error>(*notice);
            log_.warn("File watcher error", "basePath", w->root, "error", err);
            // Lost events leave unknown files stale; a schedule reload re-reads every show.
            if (err.kind() == platform::kFsOverflow) {
                handleFileSystemEvent(joinPath(lor_->paths().CommonDataPath, "ShowScheduleSettings.json"),
                                      FsOp::Write);
            }
        }
    } catch (...) {
        log_.error("PANIC in watcherLoop", "error", describeException(std::current_exception()));
    }
    w->watcher->close();
    lor_->waitGroup().done();
}

void LORFileWatcher::handleFileSystemEvent(const std::string& rawPath, FsOp kinds) {
    // The catalogue and the media cache key files by normalised path; the watcher joins whatever
    // root it was given (a "C:/LOR/Sequences" root on Windows gives "C:/LOR/Sequences\x.lss"),
    // so an event is normalised before anything looks it up.
    const std::string path = normalizePath(rawPath);
    log_.debug("File system event", "operation", platform::fsOpText(kinds), "file", path);
    if (!eventDebouncer_) return;
    eventDebouncer_->AddEvent(path, [this, kinds](const std::string& p) { processFileChange(p, kinds); });
}

void LORFileWatcher::processFileChange(const std::string& path, FsOp kinds) {
    const std::string name = lower(path);
    if (endsWith(name, "showschedulesettings.json")) {
        handleShowScheduleChange(path, kinds);
    } else if (endsWith(name, ".lss")) {
        handleLSSFileChange(path, kinds);
    } else if (endsWith(name, ".loredit")) {
        handleLORedittFileChange(path, kinds);
    } else if (isAudioFile(path)) {
        handleAudioFileChange(path, kinds);
    } else {
        log_.debug("Ignoring file change for unsupported type", "file", path);
    }
}

void LORFileWatcher::startTask(std::string name, std::function<void()> fn) {
    if (stopped_) return;
    reloads_.add(1);
    postTask(tasks_, std::move(name), log_, [this, fn = std::move(fn)] {
        struct Done {
            WaitGroup& wg;
            ~Done() { wg.done(); }
        } done{reloads_};
        fn();
    });
}

void LORFileWatcher::handleShowScheduleChange(const std::string& path, FsOp kinds) {
    if (!createdOrWritten(kinds)) return;
    log_.info("Show schedule file changed, reloading", "file", path);
    startTask("reloadShowSchedule", [this] { reloadShowSchedule(); });
}

void LORFileWatcher::reloadShowSchedule() {
    ShowCatalogue& cat = lor_->catalogue();
    // The schedule is always the one in CommonDataPath, whichever folder the event named.
    if (auto err = cat.loadShowSchedule()) {
        log_.error("Failed to reload show schedule", "error", *err);
        return;
    }
    if (auto err = cat.parseShowFiles()) {
        log_.error("Failed to re-parse show files", "error", *err);
        return;
    }
    std::vector<std::pair<std::string, std::string>> mappings;
    for (const auto& [key, info] : cat.snapshot()->audioMappings) mappings.emplace_back(key, info.AudioFile);
    lor_->mediaCache().buildMediaCache(mappings);
    log_.info("Successfully reloaded LOR configuration after schedule change");
}

void LORFileWatcher::handleLSSFileChange(const std::string& path, FsOp kinds) {
    if (!createdOrWritten(kinds)) return;
    log_.info("LSS show file changed", "file", path);
    startTask("reloadShowFile", [this, path] { reloadShowFile(path); });
}

void LORFileWatcher::reloadShowFile(const std::string& path) {
    ShowCatalogue& cat = lor_->catalogue();
    const auto tables = cat.snapshot();
    const auto found = tables->resolvedShowPaths.find(path);
    if (found == tables->resolvedShowPaths.end()) {
        log_.warn("Could not identify show for LSS file", "file", path);
        return;
    }
    const std::string name = found->second;
    auto show = parseLSSFile(path, cat.maxSequenceFileMB(), log_);
    if (!show) {
        log_.error("Failed to re-parse LSS file", "file", path, "error", show.error());
        return;
    }
    auto ptr = std::make_shared<const LSSShow>(std::move(show).value());
    const LORPaths& paths = lor_->paths();
    const auto mappings = getAudioFilesFromSequences(*ptr, paths.AudioPath, paths.NonAudioPath, log_, cat.problemFiles());
    cat.storeShow(name, path, ptr, mappings);
    log_.info("Updated LSS show", "name", name, "sequences", ptr->Sequences.size());
    cat.printShowSummary();
}

void LORFileWatcher::handleLORedittFileChange(const std::string& path, FsOp kinds) {
    if (!createdOrWritten(kinds)) return;
    log_.info("LOREdit sequence file changed", "file", path);
    startTask("reloadSequenceFile", [this, path] { reloadSequenceFile(path); });
}

void LORFileWatcher::reloadSequenceFile(const std::string& path) {
    ShowCatalogue& cat = lor_->catalogue();
    auto seq = parseLOREditFile(path, cat.maxSequenceFileMB(), log_);
    if (!seq) {
        // Often a file caught half-written; its next write event reads it again.
        ProblemFileTable& problems = cat.problemFiles();
        if (problems.shouldLogSequenceError(path)) {
            log_.error("Failed to re-parse LOREdit file", "file", path, "error", seq.error());
            problems.markSequenceAsProblematic(path);
        }
        return;
    }
    if (seq->MusicFilename.empty()) return;
    SequenceInfo info{seq->getAudioFilePath(lor_->paths().AudioPath),
                      static_cast<double>(seq->TotalCentiseconds) / 100.0, seq->MusicFilename};
    cat.updateSequenceMapping(path, info);
    std::error_code ec;
    if (fs::exists(platform::pathFromUtf8(info.AudioFile), ec)) {
        if (auto size = fileSize(info.AudioFile)) lor_->mediaCache().addToCache(info.AudioFile, *size);
    }
    log_.debug("Updated sequence audio mapping", "sequence", path, "audio", info.AudioFile, "durationSecs",
               info.DurationSecs);
}

void LORFileWatcher::handleAudioFileChange(const std::string& path, FsOp kinds) {
    if (kinds == FsOp::Create || kinds == FsOp::Write) {
        log_.debug("Audio file added/modified", "file", path);
        if (auto size = fileSize(path)) lor_->mediaCache().addToCache(path, *size);
    } else if (kinds == FsOp::Remove) {
        log_.debug("Audio file removed", "file", path);
        lor_->mediaCache().remove(path);
    } else if (kinds == FsOp::Rename) {
        // The new name arrives as a create event of its own.
        log_.debug("Audio file renamed", "file", path);
        lor_->mediaCache().remove(path);
    }
}

void LORFileWatcher::stopFileWatching() {
    std::vector<std::thread> loops;
    {
        std::lock_guard lock(watcherMutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    // The ticker first: pending paths are dropped and a tick that is running finishes.
    if (eventDebouncer_) eventDebouncer_->stop();
    {
        std::lock_guard lock(watcherMutex_);
        for (const auto& w : fileWatchers_) w->watcher->close();
        fileWatchers_.clear();
        loops.swap(loops_);
    }
    for (auto& t : loops)
        if (t.joinable()) t.join();
    reloads_.wait();
}

size_t LORFileWatcher::watcherCount() const {
    std::lock_guard lock(watcherMutex_);
    return fileWatchers_.size();
}

}  // namespace lumitrove::lor
