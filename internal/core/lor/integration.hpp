#pragma once
// The LOR bridge's runtime: reads LOR's settings and folders, owns the show catalogue, the media
// cache, the player-status client, the sync and show state, and turns timecode into cloud messages.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/core/cloud/client_message.hpp"
#include "internal/core/lor/lor_config.hpp"
#include "internal/core/lor/lor_paths.hpp"
#include "internal/core/lor/media_cache.hpp"
#include "internal/core/lor/player_api.hpp"
#include "internal/core/lor/problem_files.hpp"
#include "internal/core/lor/show_catalogue.hpp"
#include "internal/core/lor/timecode_listener.hpp"
#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/executor.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/scheduler.hpp"
#include "internal/core/runtime/settings.hpp"
#include "internal/platform/registry.hpp"
#include "internal/core/runtime/shared_slot.hpp"

namespace lumitrove::health {
class Health;
struct CatalogueStats;
}

namespace lumitrove::lor {

LORConfig getLORConfig(const SettingsTable& settings, const Logger& log);
Result<LORPaths> readLORRegistryPaths(const platform::Registry& registry, const Logger& log);

// The show LOR is playing: a scheduled show, or live mode with its cue list.
struct LORShowInfo {
    std::string Name;
    std::string Mode;  // "show" or "live"
    // Set only for live mode; replaced whole, never changed in place.
    std::shared_ptr<const std::vector<CueListItem>> CueList;
    bool isLiveModeInfo() const { return CueList != nullptr; }
};

// What the integration needs from the rest of the connector.
struct LORDeps {
    Runtime* runtime = nullptr;
    Scheduler* scheduler = nullptr;
    Logger log;
    cloud::MessageSender* sender = nullptr;
    FileHasher hasher;
    // Replaces the cloud's media catalogue (file name -> hash) under its lock.
    std::function<void(std::unordered_map<std::string, std::string>)> replaceCatalogue;
    HttpGetter httpGet;
    Pause pause;
    // Starts and stops the Art-Net timecode listener; set by whoever wires the listener in.
    std::function<Status(ContextPtr)> startListener;
    std::function<void()> stopListener;
    // Starts and stops watching LOR's folders.
    std::function<Status(class LORIntegration&)> startFileWatching;
    std::function<void()> stopFileWatching;
    // Told the song, its position and the next song; may be null.
    health::Health* health = nullptr;
};

class LORIntegration {
public:
    LORIntegration(LORConfig config, LORPaths paths, LORDeps deps);
    ~LORIntegration();

    static Result<std::unique_ptr<LORIntegration>> NewLORIntegration(const SettingsTable& settings,
                                                                     const platform::Registry& registry, LORDeps deps);

    Status Start();
    Status Stop();

    // Listener handlers.
    void handleTimecodeEvent(const TimecodeEvent& tc);
    // `silence`: the timecode fell silent rather than returning to 00:00:00:00.
    void handleTimecodeStop(bool silence = false);
    void triggerAPIStatusCheck();

    // Show state and preload.
    void handleShowStateTransition(const std::optional<LORPlayerStatus>& status);
    void triggerPreloadForAudioFile(const std::string& audioPath, std::shared_ptr<const LORShowInfo> show);
    void triggerPreload(const std::string& sequenceFile, std::shared_ptr<const LORShowInfo> show);
    void cancelPreload();
    void preloadNextSong(const std::string& sequenceFile, const LORShowInfo& show);
    std::pair<std::string, std::string> findNextSongInSection(const std::string& sequenceFile, const LORShowInfo& show);
    Status sendPreloadMessage(const std::string& audioPath, const std::string& hash);

    // Sync.
    struct Mapped {
        std::string audioPath, hash;
        double position = 0;
        double duration = 0;  // the song's length in seconds, 0 when unknown
    };
    Mapped mapTimecodeToAudio(const LORShowInfo& show, const std::string& timecode, double t);
    Mapped mapLiveTimecode(const LORShowInfo& show, const std::string& timecode, double t);
    Status sendAudioPositionSync(const std::string& hash, const std::string& showName, const std::string& timecode,
                                 const std::string& audioPath, double position, double timestampMs,
                                 double durationSecs = 0);
    Status sendAudioCommandSync(const std::string& hash, const std::string& command);

    // For the cloud link and the status page.
    std::string FindFileByHash(const std::string& hash) const { return mediaCache_.FindFileByHash(hash); }
    void PopulateGlobalMediaCache();
    std::shared_ptr<const LORShowInfo> getLORCurrentShow() const;
    std::string getLORCurrentSequence() const;
    // The current show's songs whose audio file is missing or has no hash yet (every scheduled
    // show's when none plays), and the audio files still to hash.
    health::CatalogueStats catalogueHealth() const;

    ShowCatalogue& catalogue() { return catalogue_; }
    MediaCache& mediaCache() { return mediaCache_; }
    LORAPIClient& apiClient() { return apiClient_; }
    const LORConfig& config() const { return config_; }
    const LORPaths& paths() const { return paths_; }
    ContextPtr context() const { return ctx_; }
    WaitGroup& waitGroup() { return wg_; }
    const Logger& log() const { return log_; }

    void setCurrentShow(std::shared_ptr<const LORShowInfo> show) { currentShow_.store(std::move(show)); }
    void setCurrentSequence(std::string s) { currentSequence_.store(std::make_shared<const std::string>(std::move(s))); }

private:
    void handleShowStart(const LORShowInfo& show);
    void handleShowStop(const LORShowInfo& show);
    void cacheCleanupLoop();
    void stopCacheCleanup();
    // Runs fn on the file-work pool, counted in the task group so Stop waits for it.
    void onFiles(std::string name, std::function<void()> fn);
    // Runs fn on ex as a task Stop and the destructor wait for, since it uses this object.
    void runCounted(boost::asio::any_io_executor ex, std::string name, std::function<void()> fn);
    // The hash of an audio file for the timecode path, which never hashes: a cached hash; nullopt
    // while a miss is hashed in the background; "" when the file cannot be found.
    std::optional<std::string> hashForPlayback(const std::string& path);
    std::vector<std::pair<std::string, std::string>> mappingList() const;

    LORConfig config_;
    LORPaths paths_;
    LORDeps deps_;
    Logger log_;
    const Clock& clock_;
    std::shared_ptr<ProblemFileTable> problems_;
    ShowCatalogue catalogue_;
    MediaCache mediaCache_;
    LORAPIClient apiClient_;
    ContextPtr ctx_;
    WaitGroup wg_;

    SharedSlot<const LORShowInfo> currentShow_;
    SharedSlot<const std::string> currentSequence_;

    std::mutex syncRateMutex_;
    SteadyTime lastSyncTime_{};
    std::string lastSyncHash_;
    double lastSyncPosition_ = 0;
    std::string lastActiveAudioHash_;

    std::mutex preloadMutex_;
    std::shared_ptr<TimerHandle> preloadTimer_;
    std::string lastPreloadedHash_;

    std::mutex conflictMutex_;
    std::string lastConflictTimecode_;
    std::vector<std::string> lastConflictShows_;

    // The cache sweep's timer has one owner, this lock: it is armed, re-armed (from the file-work
    // pool, after each sweep) and stopped only under it, so a Stop can never miss a re-arming.
    std::mutex cleanupMutex_;
    std::shared_ptr<TimerHandle> cleanupTimer_;
    bool cleanupStopped_ = false;

    // Audio files being hashed in the background for the timecode path.
    std::mutex hashingMutex_;
    std::unordered_set<std::string> hashing_;
};

}  // namespace lumitrove::lor
