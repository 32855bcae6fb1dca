#pragma once
// Keeps the LOR bridge's tables up to date while it runs: watches LOR's three data folders and
// everything below them, waits until a changed file has been quiet for a moment, then reloads the
// schedule, one show, one sequence's audio mapping, or one audio file's cache entry.
#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/lor/event_debouncer.hpp"
#include "internal/core/lor/integration.hpp"
#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/scheduler.hpp"
#include "internal/platform/fs_watch.hpp"

namespace lumitrove::lor {

using platform::FsOp;

class LORFileWatcher {
public:
    static constexpr size_t maxWatchers = 10;
    static constexpr size_t kWatcherBuffer = 50;
    static constexpr std::chrono::milliseconds kDebounce{250};

    // Reload tasks run on tasks; the debouncer's ticker and its clock come from the scheduler.
    LORFileWatcher(Scheduler& scheduler, boost::asio::any_io_executor tasks);
    ~LORFileWatcher();
    LORFileWatcher(const LORFileWatcher&) = delete;
    LORFileWatcher& operator=(const LORFileWatcher&) = delete;

    // Watches CommonDataPath, AudioPath and (when set) NonAudioPath of the integration. A root that
    // cannot be watched is logged and skipped. Called once, by the integration's Start.
    Status startFileWatching(LORIntegration& lor);
    // Stops the ticker (pending paths are dropped), closes every watcher, waits for the loops and
    // the reload tasks. Called by the integration's Stop; safe to call more than once.
    void stopFileWatching();

    Status addDirectoryWatcher(const std::string& root);
    void handleFileSystemEvent(const std::string& path, FsOp kinds);
    void processFileChange(const std::string& path, FsOp kinds);
    void handleShowScheduleChange(const std::string& path, FsOp kinds);
    void handleLSSFileChange(const std::string& path, FsOp kinds);
    void handleLORedittFileChange(const std::string& path, FsOp kinds);
    void handleAudioFileChange(const std::string& path, FsOp kinds);

    size_t watcherCount() const;
    EventDebouncer* eventDebouncer() const { return eventDebouncer_.get(); }

private:
    struct Watcher;
    void watcherLoop(std::shared_ptr<Watcher> watcher);
    void startTask(std::string name, std::function<void()> fn);
    void reloadShowSchedule();
    void reloadShowFile(const std::string& path);
    void reloadSequenceFile(const std::string& path);

    Scheduler& scheduler_;
    boost::asio::any_io_executor tasks_;
    LORIntegration* lor_ = nullptr;
    Logger log_;
    std::shared_ptr<EventDebouncer> eventDebouncer_;
    mutable std::mutex watcherMutex_;
    std::vector<std::shared_ptr<Watcher>> fileWatchers_;
    std::vector<std::thread> loops_;
    WaitGroup reloads_;  // reload tasks in flight, so nothing writes the tables after Stop
    std::atomic<bool> stopped_{false};
};

}  // namespace lumitrove::lor
