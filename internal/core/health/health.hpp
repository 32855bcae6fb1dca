#pragma once
// The show's health as the connector sees it: what plays and where it is, how the timecode
// arrives, how the cloud link fares, what the catalogue lacks, the machine's figures and the last
// events, gathered into one snapshot for the page and the support bundle.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/health/link_monitor.hpp"
#include "internal/core/health/timecode_monitor.hpp"
#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/shared_slot.hpp"

namespace lumitrove::health {

struct Event {
    WallTime time{};
    std::string kind;  // "song start", "song stop", "reconnection", "dis", "start", "update", "error"
    std::string text;
};

// The last kEvents events. Adding takes a short lock and copies into slots made once, so a song
// start on the timecode path does not allocate once the slots have grown to their texts.
class EventRing {
public:
    static constexpr size_t kEvents = 100;
    static constexpr size_t kMaxText = 300;  // bytes kept of an event's text

    void add(WallTime at, std::string_view kind, std::string_view text);
    // Oldest first.
    std::vector<Event> list() const;

private:
    mutable std::mutex mu_;
    std::array<Event, kEvents> ring_;
    size_t next_ = 0, used_ = 0;
};

// Cuts a text to at most n bytes without splitting a UTF-8 character.
std::string_view cutUtf8(std::string_view text, size_t n);

struct NowPlaying {
    std::string platform;  // "LOR", "FPP", "xSchedule"
    std::string show;
    std::string sequence;
    std::string song;       // the audio file's path
    std::string mediaHash;
    std::string state;      // "stopped", "waiting for timecode", "playing"
    std::optional<double> position;
    std::optional<double> duration;
    std::string source;     // "Art-Net timecode", "FPP event socket", "OSC", "LOR player API"
    std::string next;       // the audio file announced next
};

struct CatalogueStats {
    bool known = false;  // false where the platform keeps no show catalogue
    bool currentShowOnly = false;  // the songs are the playing show's, not every scheduled show's
    int songs = 0;       // songs of the current show
    std::vector<std::string> missingAudio;  // audio files of the current show that are not there
    std::vector<std::string> noHash;        // there, but without a media hash
    int toHash = 0;                         // audio files of every show still to hash
};

struct VolumeStats {
    std::string folder;
    std::string volume;  // "C:" where the host names volumes, else the folder
    std::optional<uint64_t> freeBytes;
};

struct MachineStats {
    std::vector<VolumeStats> volumes;  // the data folder's, then the audio folder's
    std::optional<uint64_t> logFolderBytes;
    std::optional<uint64_t> residentBytes;
    double uptimeSeconds = 0;
};

struct Snapshot {
    WallTime takenAt{};
    NowPlaying now;
    TimecodeStats timecode;
    LinkStats link;
    CatalogueStats catalogue;
    MachineStats machine;
    std::vector<Event> events;
    std::vector<std::string> warnings;
};

// Warnings in plain words, most urgent first.
std::vector<std::string> warningsFor(const Snapshot& s);
// A song's name for people: the audio file's base name without its extension.
std::string songTitle(std::string_view audioPath);
// "300 MB", "1.2 GB".
std::string formatBytes(uint64_t bytes);

nlohmann::ordered_json toJson(const Snapshot& s);

// A disk with less free space than this is warned about.
inline constexpr uint64_t kLowDiskBytes = 1024ull * 1024 * 1024;
// Timecode whose rate differs from 1 by more than this is warned about.
inline constexpr double kRateTolerance = 0.02;
// After this long without timecode a song is no longer taken to be playing.
inline constexpr Duration kSongForgotten = std::chrono::seconds(60);
// A jump is warned about for this long.
inline constexpr Duration kJumpShown = std::chrono::seconds(60);

// The "update" event's text when the version that ran last on this machine (empty when none has)
// is not the one running now: "Updated from 1.3.2 to 1.3.3".
std::optional<std::string> updateEventText(std::string_view previous, std::string_view current);

// The health model one connector keeps. Writers call the note functions from wherever the event
// happens; the page and the support bundle call snapshot.
class Health {
public:
    struct Sources {
        std::function<std::string()> platform;
        std::function<std::string()> show;
        std::function<std::string()> sequence;
        std::function<bool()> connected;  // the link's own flag, which outranks the monitor's
        std::function<uint64_t()> queueDepth;
        std::function<CatalogueStats()> catalogue;
        std::function<MachineStats()> machine;
    };

    explicit Health(const Clock& clock) : clock_(clock) {}

    // Set once, before the page starts.
    void setSources(Sources s) { sources_ = std::move(s); }
    // Where readings come from: "Art-Net timecode", "FPP event socket", "OSC"; a text that lives
    // as long as the program, set while the page may be reading it.
    void setSource(const char* source) { source_.store(source); }

    TimecodeMonitor& timecode() { return timecode_; }
    LinkMonitor& link() { return link_; }
    EventRing& events() { return events_; }

    // A new song: its audio file, media hash and length (0 when unknown).
    void songStarted(std::string audioPath, std::string hash, double durationSeconds);
    // The song ended; or, for `silence`, its timecode fell silent while the player never said it
    // stopped, so it is still taken to be playing (and stalled) until kSongForgotten has passed.
    void songStopped(bool silence = false);
    // The song's position now; lock-free, called for every reading that maps to a song.
    void position(double seconds, SteadyTime at);
    void nextAnnounced(std::string audioPath);
    // An event with the wall clock's time.
    void event(std::string_view kind, std::string_view text);

    Snapshot snapshot() const;
    // Whether a song is playing as the page would say: started, not stopped, and its timecode
    // heard within kSongForgotten.
    bool songPlaying() const;

private:
    struct Song {
        std::string audioPath, hash;
        double duration = 0;
    };

    const Clock& clock_;
    Sources sources_;
    std::atomic<const char*> source_{""};
    TimecodeMonitor timecode_;
    LinkMonitor link_;
    EventRing events_;
    SharedSlot<const Song> song_;
    SharedSlot<const std::string> next_;
    std::atomic<double> position_{0};
    std::atomic<int64_t> positionAtNs_{0};
};

// A log handler in front of another that also notes every ERROR line as an event.
class ErrorTap final : public Handler {
public:
    ErrorTap(std::shared_ptr<Handler> inner, Health& health) : inner_(std::move(inner)), health_(health) {}
    bool enabled(Level level) const override { return level >= Level::Error || (inner_ && inner_->enabled(level)); }
    void handle(const Record& record) override;

private:
    std::shared_ptr<Handler> inner_;
    Health& health_;
};

}  // namespace lumitrove::health
