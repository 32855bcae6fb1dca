/*
 * Gathers what other parts of the program report about the song, timecode, cloud link and errors
 * into one snapshot, then turns that into warnings and JSON. Writers store the song, its position
 * and the next file in separate slots and put events in a locked ring, so no single lock covers
 * the whole model. snapshot() takes the time once, asks the monitors and whichever sources are
 * set, works out the song's state and position, and last hands the filled result to warningsFor().
 * toJson() works from a finished Snapshot alone and touches no shared state.
 */
#include "internal/core/health/health.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lumitrove::health {

// Tests for equality only, so a return to a lower version yields a text too.
std::optional<std::string> updateEventText(std::string_view previous, std::string_view current) {
    if (previous.empty() || previous == current) return std::nullopt;
    return "Updated from " + std::string(previous) + " to " + std::string(current);
}

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

double secondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Rounds to the nearest second and never shows a negative age: 12.6 gives "13 s", -0.7 gives "0
// s".
std::string wholeSeconds(double s) { return std::to_string(std::max<long long>(0, std::llround(s))) + " s"; }

// Returns the subject and its verb, and the caller appends the rest: "1 song in this show has" or
// "3 songs in the scheduled shows have", then " no audio file".
std::string songs(size_t n, bool currentShow) {
    const char* where = currentShow ? " in this show" : " in the scheduled shows";
    return n == 1 ? std::string("1 song") + where + " has" : std::to_string(n) + " songs" + where + " have";
}

template <class T>
nlohmann::ordered_json orNull(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

double rounded(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

// An absent value stays absent, so that orNull() can still write it as null.
std::optional<double> rounded(const std::optional<double>& v, int decimals) {
    if (!v) return std::nullopt;
    return rounded(*v, decimals);
}

// ISO 8601 in UTC with milliseconds; the page shows it in the viewer's own zone.
std::string isoTime(WallTime t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Floor, not integer division, keeps the rest of the day non-negative before 1970: -1 ms gives
    // day -1 and a rest of 86399999, which is 23:59:59.999.
    const auto days = static_cast<long long>(std::floor(double(ms) / 86'400'000.0));
    long long rest = ms - days * 86'400'000LL;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    long long z = days + 719468;
    // Division truncates toward zero, so negative days are shifted first to round down. Traced for
    // 1970-01-01: z is 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1 of month 1.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March here, which puts the leap day at the very end of the year; mp 0 is
    // March and mp 11 is February.
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the year that began the March before, so 1969 becomes
    // 1970 in the example above.
    if (m <= 2) ++y;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", y, m, d, rest / 3'600'000,
                  rest / 60'000 % 60, rest / 1000 % 60, rest % 1000);
    return buf;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it. The loop looks at the
// first byte to be dropped: cutting the three bytes of "aé" to 2 finds the second half of "é"
// there and steps back, leaving "a".
std::string_view cutUtf8(std::string_view text, size_t n) {
    if (text.size() <= n) return text;
    size_t end = n;
    // Step back over continuation bytes to the start of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void EventRing::add(WallTime at, std::string_view kind, std::string_view text) {
    std::lock_guard lock(mu_);
    auto& e = ring_[next_];
    e.time = at;
    e.kind.assign(kind);
    e.text.assign(cutUtf8(text, kMaxText));
    // next_ is the slot to be written next; once the ring is full it is also the oldest event,
    // which the next add overwrites.
    next_ = (next_ + 1) % kEvents;
    used_ = std::min(used_ + 1, kEvents);
}

std::vector<Event> EventRing::list() const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    out.reserve(used_);
    // Counts down from the oldest event to the newest. With 3 events and next_ 3 it visits slots
    // 0, 1, 2; with a full ring and next_ 5 it starts at slot 5 and ends at 4. Adding kEvents
    // first keeps the unsigned subtraction from wrapping.
    for (size_t i = used_; i > 0; --i) out.push_back(ring_[(next_ + kEvents - i) % kEvents]);
    return out;
}

// Accepts both kinds of slash whatever the host, and drops only the last extension:
// "Audio\Bells.v2.mp3" gives "Bells.v2". A name whose only dot comes first is kept whole.
std::string songTitle(std::string_view audioPath) {
    auto slash = audioPath.find_last_of("/\\");
    if (slash != std::string_view::npos) audioPath.remove_prefix(slash + 1);
    auto dot = audioPath.rfind('.');
    if (dot != std::string_view::npos && dot > 0) audioPath = audioPath.substr(0, dot);
    return std::string(audioPath);
}

std::string formatBytes(uint64_t bytes) {
    constexpr double kMB = 1024.0 * 1024;
    const double mb = bytes / kMB;
    // Rounds down below 1 GB, so a disk just under kLowDiskBytes reads "1023 MB" and never "1024
    // MB".
    if (mb < 1024) return std::to_string(static_cast<long long>(std::llround(std::floor(mb)))) + " MB";
    return fixed(mb / 1024, 1) + " GB";
}

namespace {
// The age counts only once a packet has been heard; at exactly kSongForgotten the timecode no
// longer counts as recent.
bool heardRecently(const TimecodeStats& tc) { return tc.heard && tc.ageSeconds < secondsOf(kSongForgotten); }
}  // namespace

std::vector<std::string> warningsFor(const Snapshot& s) {
    std::vector<std::string> w;
    const auto& tc = s.timecode;
    // A stall older than kSongForgotten is dropped, so silence after a show does not leave a
    // lasting warning.
    if (tc.stalled && heardRecently(tc)) {
        std::string line = "Timecode stopped " + wholeSeconds(tc.ageSeconds) + " ago";
        if (!s.now.song.empty()) line += " while " + songTitle(s.now.song) + " is playing";
        w.push_back(std::move(line));
    }
    if (tc.lastJumpAgeSeconds && *tc.lastJumpAgeSeconds < secondsOf(kJumpShown)) {
        // The sign picks the word and fabs then removes it: -2.34 reads "jumped back 2.3 s".
        const bool back = tc.lastJumpSeconds < 0;
        w.push_back(std::string("Timecode jumped ") + (back ? "back " : "forward ") + fixed(std::fabs(tc.lastJumpSeconds), 1) +
                    " s, " + wholeSeconds(*tc.lastJumpAgeSeconds) + " ago");
    }
    if (tc.rate && std::fabs(*tc.rate - 1.0) > kRateTolerance)
        w.push_back("Timecode runs at " + fixed(*tc.rate, 3) + " times the speed of this computer's clock");
    const auto& c = s.catalogue;
    if (!c.missingAudio.empty()) w.push_back(songs(c.missingAudio.size(), c.currentShowOnly) + " no audio file");
    if (!c.noHash.empty()) w.push_back(songs(c.noHash.size(), c.currentShowOnly) + " no media hash yet");
    if (!s.link.connected) w.push_back("The cloud link is down");
    if (int n = s.link.reconnectsLastHour; n > 0)
        w.push_back("The cloud link dropped " + (n == 1 ? std::string("once") : std::to_string(n) + " times") +
                    " in the last hour");
    // These views point into s.machine.volumes, which outlives the loop.
    std::vector<std::string_view> warned;  // the data and audio folders often share a disk
    for (const auto& v : s.machine.volumes) {
        // Unknown free space gives no warning, and neither does exactly kLowDiskBytes.
        if (!v.freeBytes || *v.freeBytes >= kLowDiskBytes) continue;
        if (std::find(warned.begin(), warned.end(), v.volume) != warned.end()) continue;
        warned.push_back(v.volume);
        w.push_back("Disk " + v.volume + " has " + formatBytes(*v.freeBytes) + " free");
    }
    return w;
}

void ErrorTap::handle(const Record& record) {
    // enabled() accepts errors even when the inner handler does not want them, so the inner
    // handler must be asked again before the record is passed on.
    if (inner_ && inner_->enabled(record.level)) inner_->handle(record);
    if (record.level < Level::Error) return;
    std::string line = formatCustomLineNoTime(record);
    constexpr std::string_view prefix = "ERROR ";
    std::string_view text = line;
    // The event's kind already says "error", so the level word is taken off the text.
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
    health_.events().add(record.time, "error", text);
}

void Health::songStarted(std::string audioPath, std::string hash, double durationSeconds) {
    // Must come before the store, which moves both strings away. The song is then replaced as one
    // immutable object, so a reader cannot pair one song's path with another's hash.
    event("song start", songTitle(audioPath) + " (" + hash + ")");
    song_.store(std::make_shared<const Song>(Song{std::move(audioPath), std::move(hash), durationSeconds}));
}

void Health::songStopped(bool silence) {
    auto song = song_.load();
    // Without a song there is nothing to log, so a second stop in a row adds no event.
    if (!song) return;
    event("song stop", songTitle(song->audioPath) + (silence ? " (timecode silent)" : ""));
    // After silence the song stays in its slot, so snapshot() can still show it as stalled and a
    // later real stop is logged as well.
    if (!silence) song_.store(nullptr);
}

void Health::position(double seconds, SteadyTime at) {
    // The position is stored before its time. The release store pairs with the acquire load in
    // snapshot(), so whoever sees a time also sees a position at least as new.
    position_.store(seconds, kRelaxed);
    positionAtNs_.store(at.time_since_epoch().count(), std::memory_order_release);
}

void Health::nextAnnounced(std::string audioPath) { next_.store(std::make_shared<const std::string>(std::move(audioPath))); }

void Health::event(std::string_view kind, std::string_view text) { events_.add(clock_.wallNow(), kind, text); }

// Uses the same two conditions as the "playing" branch of snapshot(); a change to one must be made
// in the other.
bool Health::songPlaying() const { return song_.load() && heardRecently(timecode_.snapshot(clock_.now())); }

Snapshot Health::snapshot() const {
    Snapshot s;
    // One steady reading serves the timecode, the link and the position, so their ages agree with
    // each other.
    const SteadyTime now = clock_.now();
    s.takenAt = clock_.wallNow();
    s.timecode = timecode_.snapshot(now);
    s.link = link_.snapshot(now, sources_.queueDepth ? sources_.queueDepth() : 0);
    // The link's own flag can only turn the state to down; when it is true, the monitor's word
    // stands. The connected time is cleared too, so a link that is down shows no duration.
    if (sources_.connected && !sources_.connected()) {
        s.link.connected = false;
        s.link.connectedForSeconds.reset();
    }
    if (sources_.catalogue) s.catalogue = sources_.catalogue();
    if (sources_.machine) s.machine = sources_.machine();
    s.events = events_.list();

    auto& n = s.now;
    if (sources_.platform) n.platform = sources_.platform();
    if (sources_.show) n.show = sources_.show();
    if (sources_.sequence) n.sequence = sources_.sequence();
    n.source = source_.load();
    if (auto next = next_.load()) n.next = *next;
    auto song = song_.load();
    if (song && heardRecently(s.timecode)) {
        n.song = song->audioPath;
        n.mediaHash = song->hash;
        // An unknown length stays absent, and the position is then not capped.
        if (song->duration > 0) n.duration = song->duration;
        n.state = "playing";
        // Zero means no reading has arrived yet, and the position stays absent. A writer may store
        // a reading later than the time taken above, which is why the elapsed time is held at zero
        // or more.
        if (const int64_t at = positionAtNs_.load(std::memory_order_acquire); at != 0) {
            double p = position_.load(kRelaxed);
            // Between readings the song goes on with the clock, unless the timecode has stalled.
            if (!s.timecode.stalled) p += std::max(0.0, secondsOf(now - SteadyTime(Duration(at))));
            // A reading of 178.5 s taken 2 s ago in a 180 s song would give 180.5 and is shown as
            // 180.
            if (n.duration) p = std::min(p, *n.duration);
            n.position = p;
        }
    } else {
        n.state = n.show.empty() ? "stopped" : "waiting for timecode";
    }
    // Has to come last, since the warnings are drawn from the fields filled above.
    s.warnings = warningsFor(s);
    return s;
}

nlohmann::ordered_json toJson(const Snapshot& s) {
    using J = nlohmann::ordered_json;
    const auto& n = s.now;
    const auto& tc = s.timecode;
    const auto& l = s.link;
    J intervals = J::array();
    for (double ms : tc.intervalsMs) intervals.push_back(rounded(ms, 1));
    J events = J::array();
    for (const auto& e : s.events) events.push_back({{"time", isoTime(e.time)}, {"kind", e.kind}, {"text", e.text}});
    J volumes = J::array();
    for (const auto& v : s.machine.volumes)
        volumes.push_back({{"folder", v.folder}, {"volume", v.volume}, {"freeBytes", orNull(v.freeBytes)}});
    // Stays null until a close code is known.
    J lastClose = nullptr;
    if (l.lastCloseCode)
        lastClose = {{"code", *l.lastCloseCode},
                     {"reason", l.lastCloseReason},
                     {"ageSeconds", orNull(rounded(l.lastCloseAgeSeconds, 1))}};
    // A braced list whose entries are all pairs beginning with a string becomes a JSON object, in
    // the order written; one entry of another shape would turn that object into an array. Unknown
    // figures become null rather than 0, such as the packet age before any timecode is heard.
    return J{
        {"takenAt", isoTime(s.takenAt)},
        {"nowPlaying",
         {{"platform", n.platform},
          {"show", n.show},
          {"sequence", n.sequence},
          {"song", n.song},
          {"title", n.song.empty() ? std::string() : songTitle(n.song)},
          {"mediaHash", n.mediaHash},
          {"state", n.state},
          {"position", orNull(rounded(n.position, 3))},
          {"duration", orNull(rounded(n.duration, 3))},
          {"source", n.source},
          {"next", n.next}}},
        {"timecode",
         {{"heard", tc.heard},
          {"lastPacketAgeSeconds", tc.heard ? J(rounded(tc.ageSeconds, 3)) : J(nullptr)},
          {"frameType", tc.frameType >= 0 ? J(frameTypeName(tc.frameType)) : J(nullptr)},
          {"position", rounded(tc.position, 3)},
          {"packetsTotal", tc.packetsTotal},
          {"packetsLastMinute", tc.packetsLastMinute},
          {"intervalsMs", std::move(intervals)},
          {"rate", orNull(rounded(tc.rate, 4))},
          {"jumpsForward", tc.jumpsForward},
          {"jumpsBackward", tc.jumpsBackward},
          {"duplicates", tc.duplicates},
          {"stalls", tc.stalls},
          {"stalled", tc.stalled}}},
        {"cloud",
         {{"connected", l.connected},
          {"connectedForSeconds", orNull(rounded(l.connectedForSeconds, 1))},
          {"reconnectsLastHour", l.reconnectsLastHour},
          {"reconnectsLastDay", l.reconnectsLastDay},
          {"lastClose", std::move(lastClose)},
          {"disReceived", l.disReceived},
          {"queueDepth", l.queueDepth},
          {"queueHighWater", l.queueHighWater},
          {"dropped", l.dropped},
          {"timeServerRoundTripMs", orNull(rounded(l.roundTripMs, 3))},
          {"skewMs", orNull(rounded(l.skewMs, 3))},
          {"skewJitterMs", orNull(rounded(l.skewJitterMs, 3))},
          {"lastSkewSentMs", orNull(rounded(l.lastSkewSentMs, 3))},
          {"filesRequested", l.filesRequested},
          {"filesStreamed", l.filesStreamed}}},
        {"catalogue",
         {{"known", s.catalogue.known},
          {"currentShowOnly", s.catalogue.currentShowOnly},
          {"songs", s.catalogue.songs},
          {"missingAudio", s.catalogue.missingAudio},
          {"noHash", s.catalogue.noHash},
          {"toHash", s.catalogue.toHash}}},
        {"machine",
         {{"volumes", std::move(volumes)},
          {"logFolderBytes", orNull(s.machine.logFolderBytes)},
          {"residentBytes", orNull(s.machine.residentBytes)},
          {"uptimeSeconds", rounded(s.machine.uptimeSeconds, 1)}}},
        {"events", std::move(events)},
        {"warnings", s.warnings},
    };
}

}  // namespace lumitrove::health
