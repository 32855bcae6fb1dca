#include "internal/winservice/update_rules.hpp"

#include <date/tz.h>

#include <cctype>
#include <vector>

#include "internal/platform/zone_data.hpp"

namespace lumitrove::winservice {

namespace {

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool identifierChars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

std::vector<std::string> splitDots(std::string_view v) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        auto dot = v.find('.', start);
        parts.emplace_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Numbers by value whatever their length (leading zeros ignored), without converting them.
int compareNumbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Pre-release identifiers: numbers by value and below words, words as text.
int compareIdentifiers(std::string_view a, std::string_view b) {
    bool na = allDigits(a), nb = allDigits(b);
    if (na && nb) return compareNumbers(a, b);
    if (na != nb) return na ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

Result<Version> parseVersion(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return Error("version \"" + std::string(text.substr(0, 80)) + "\" " + std::string(why));
    };
    if (text.empty()) return bad("is empty");
    if (text.size() > kMaxVersionLength) return bad("is too long");
    std::string_view core = text.substr(0, text.find('+'));
    if (core.size() != text.size()) {
        for (const auto& id : splitDots(text.substr(core.size() + 1))) {
            if (!identifierChars(id)) return bad("has an invalid build suffix");
        }
    }
    Version v;
    std::string_view release = core.substr(0, core.find('-'));
    for (auto& part : splitDots(release)) {
        if (!allDigits(part)) return bad("is not a dotted version number");
        v.release.push_back(std::move(part));
    }
    if (release.size() != core.size()) {
        for (auto& id : splitDots(core.substr(release.size() + 1))) {
            if (!identifierChars(id)) return bad("has an invalid pre-release suffix");
            v.preRelease.push_back(std::move(id));
        }
    }
    return v;
}

int compareVersions(const Version& a, const Version& b) {
    size_t n = std::max(a.release.size(), b.release.size());
    for (size_t i = 0; i < n; ++i) {
        std::string_view pa = i < a.release.size() ? std::string_view(a.release[i]) : "0";
        std::string_view pb = i < b.release.size() ? std::string_view(b.release[i]) : "0";
        if (int c = compareNumbers(pa, pb)) return c;
    }
    // A release ranks above its own pre-releases.
    if (a.preRelease.empty() != b.preRelease.empty()) return a.preRelease.empty() ? 1 : -1;
    size_t m = std::min(a.preRelease.size(), b.preRelease.size());
    for (size_t i = 0; i < m; ++i) {
        if (int c = compareIdentifiers(a.preRelease[i], b.preRelease[i])) return c;
    }
    if (a.preRelease.size() != b.preRelease.size()) return a.preRelease.size() < b.preRelease.size() ? -1 : 1;
    return 0;
}

Result<bool> isNewerVersion(std::string_view offered, std::string_view current) {
    auto o = parseVersion(offered);
    if (!o) return o.error().wrap("offered");
    auto c = parseVersion(current);
    if (!c) return c.error().wrap("installed");
    return compareVersions(*o, *c) > 0;
}

Duration backoffWait(Duration interval, Duration max, int failures) {
    Duration wait = interval;
    for (int i = 0; i < failures && wait < max; ++i) {
        // Doubling past the limit would overflow long before 63 failures; stop at the limit instead.
        wait = wait > max / 2 ? max : wait * 2;
    }
    return wait > max ? max : wait;
}

Result<std::pair<int, int>> parseTimeOfDay(std::string_view text) {
    auto fail = [&](const std::string& why) { return Error("parsing time \"" + std::string(text) + "\"" + why); };
    size_t i = 0;
    int hour = 0, digits = 0;
    while (i < text.size() && digits < 2 && std::isdigit(static_cast<unsigned char>(text[i]))) {
        hour = hour * 10 + (text[i++] - '0');
        ++digits;
    }
    if (digits == 0) return fail(" as \"15:04\": cannot parse \"" + std::string(text) + "\" as \"15\"");
    if (i >= text.size() || text[i] != ':') return fail(" as \"15:04\": cannot parse \"" + std::string(text.substr(i)) + "\" as \":\"");
    ++i;
    if (i + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[i])) || !std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        return fail(" as \"15:04\": cannot parse \"" + std::string(text.substr(i)) + "\" as \"04\"");
    }
    int minute = (text[i] - '0') * 10 + (text[i + 1] - '0');
    i += 2;
    if (i != text.size()) return fail(": extra text: \"" + std::string(text.substr(i)) + "\"");
    if (hour > 23) return fail(": hour out of range");
    if (minute > 59) return fail(": minute out of range");
    return std::pair{hour, minute};
}

namespace {

const date::time_zone* zoneFor(const std::string& name) {
    platform::prepareZoneData();
    try {
        if (name.empty() || name == "Local") return date::current_zone();
        return date::locate_zone(name);
    } catch (const std::exception&) {
        // Unknown names, and machines without a zone database, fall back to the machine's zone.
        try {
            return date::current_zone();
        } catch (const std::exception&) {
            return nullptr;
        }
    }
}

std::string readable(WallTime t, const date::time_zone* zone) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    if (!zone) return date::format("%F %T +0000 UTC", secs);
    return date::format("%F %T %z %Z", date::make_zoned(zone, secs));
}

}  // namespace

bool isInUpdateWindow(const UpdateWindow& w, WallTime now, std::optional<WallTime> lastCheck, const LogFn& log) {
    using namespace std::chrono;
    if (!w.Enabled) return true;
    const date::time_zone* zone = zoneFor(w.Timezone);

    auto start = parseTimeOfDay(w.Start);
    if (!start) {
        log("Invalid update window start time: " + start.error().message());
        return true;
    }
    auto end = parseTimeOfDay(w.End);
    if (!end) {
        log("Invalid update window end time: " + end.error().message());
        return true;
    }

    // Today's date in the zone, then the window's bounds as instants.
    auto localNow = zone ? zone->to_local(now) : date::local_time<WallTime::duration>(now.time_since_epoch());
    auto today = date::floor<date::days>(localNow);
    auto at = [&](date::local_days day, std::pair<int, int> hm) -> WallTime {
        auto local = date::local_seconds(day) + hours(hm.first) + minutes(hm.second);
        if (!zone) return WallTime(local.time_since_epoch());
        return zone->to_sys(local, date::choose::earliest);
    };
    WallTime windowStart = at(today, *start);
    WallTime windowEnd = at(today, *end);

    if (lastCheck) {
        if (windowEnd > windowStart) {
            if (*lastCheck < windowStart && now > windowEnd) {
                log("Missed update window (last check: " + readable(*lastCheck, zone) + "), allowing update");
                return true;
            }
        } else {
            WallTime yesterdayStart = at(today - date::days(1), *start);
            if (*lastCheck < yesterdayStart && now > windowEnd) {
                log("Missed update window spanning midnight (last check: " + readable(*lastCheck, zone) +
                    "), allowing update");
                return true;
            }
        }
    }

    if (windowEnd < windowStart) return now > windowStart || now < windowEnd;
    return now > windowStart && now < windowEnd;
}

}  // namespace lumitrove::winservice
