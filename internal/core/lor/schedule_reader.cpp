#include "internal/core/lor/schedule_reader.hpp"

#include "internal/core/lor/file_io.hpp"
#include "internal/core/lor/path_rules.hpp"
#include "internal/core/lor/text_util.hpp"

namespace lumitrove::lor {

namespace {

using ojson = nlohmann::ordered_json;

char asciiLower(char32_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); }

// Case-insensitive match of a member name against an ASCII field name, with the two non-ASCII
// letters that fold onto ASCII ones (KELVIN SIGN to k, LONG S to s).
bool keyMatches(std::string_view key, std::string_view want) {
    size_t i = 0, j = 0;
    while (i < key.size() && j < want.size()) {
        size_t w;
        char32_t cp = decodeUtf8(key.substr(i), w);
        if (cp == 0x212A) cp = 'k';
        if (cp == 0x17F) cp = 's';
        if (cp >= 0x80) return false;
        if (asciiLower(cp) != asciiLower(static_cast<unsigned char>(want[j]))) return false;
        i += w;
        ++j;
    }
    return i == key.size() && j == want.size();
}

Error typeError(std::string_view where, std::string_view expected, const ojson& v) {
    return Error("cannot decode " + std::string(v.type_name()) + " into " + std::string(where) + " (" +
                 std::string(expected) + ")");
}

// Calls fn(field, value) for every member, in document order, whose name matches a field.
template <class Fn>
Status forMembers(const ojson& obj, std::initializer_list<std::string_view> fields, Fn fn) {
    for (const auto& [key, value] : obj.items()) {
        for (auto f : fields) {
            if (keyMatches(key, f)) {
                if (auto err = fn(f, value)) return err;
                break;
            }
        }
    }
    return ok();
}

Status readString(const ojson& v, std::string_view where, std::string& out) {
    if (v.is_null()) return ok();
    if (!v.is_string()) return typeError(where, "string", v);
    out = v.get<std::string>();
    return ok();
}

Status readDateTime(const ojson& v, std::string_view where, std::optional<DateTime>& out) {
    if (v.is_null()) return ok();
    if (!v.is_string()) return typeError(where, "date-time", v);
    auto dt = parseRFC3339(v.get_ref<const std::string&>());
    if (!dt) return Error("cannot parse \"" + v.get<std::string>() + "\" as an RFC 3339 date-time in " + std::string(where));
    out = std::move(dt);
    return ok();
}

Status decodeOptions(const ojson& v, LOROnDemandOptions& out) {
    if (v.is_null()) return ok();
    if (!v.is_object()) return typeError("LastOnDemandOptions", "object", v);
    return forMembers(v, {"StartTime", "EndTime", "StartupType"}, [&](std::string_view f, const ojson& m) -> Status {
        if (f == "StartTime") return readDateTime(m, "LastOnDemandOptions.StartTime", out.StartTime);
        if (f == "EndTime") return readDateTime(m, "LastOnDemandOptions.EndTime", out.EndTime);
        if (m.is_null()) return ok();
        if (m.is_number_integer() && !(m.is_number_unsigned() && m.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
            out.StartupType = m.get<int64_t>();
            return ok();
        }
        return typeError("LastOnDemandOptions.StartupType", "integer", m);
    });
}

Status decodeShow(const ojson& v, LORShow& show) {
    if (v.is_null()) return ok();
    if (!v.is_object()) return typeError("Shows", "object", v);
    return forMembers(v, {"Id", "IsActive", "Name", "Filepath", "LastModified", "ScheduleEntries", "LastOnDemandOptions"},
                      [&](std::string_view f, const ojson& m) -> Status {
                          if (f == "Id") return readString(m, "Id", show.ID);
                          if (f == "Name") return readString(m, "Name", show.Name);
                          if (f == "Filepath") return readString(m, "Filepath", show.Filepath);
                          if (f == "LastModified") return readDateTime(m, "LastModified", show.LastModified);
                          if (f == "LastOnDemandOptions") return decodeOptions(m, show.LastOnDemandOptions);
                          if (m.is_null()) return ok();
                          if (f == "IsActive") {
                              if (!m.is_boolean()) return typeError("IsActive", "boolean", m);
                              show.IsActive = m.get<bool>();
                              return ok();
                          }
                          if (!m.is_array()) return typeError("ScheduleEntries", "array", m);
                          show.ScheduleEntries.clear();
                          for (const auto& e : m) show.ScheduleEntries.push_back(nlohmann::json(e));
                          return ok();
                      });
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<DateTime> parseRFC3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    if (s[pos] == '.') {
        size_t n = 0;
        ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return std::nullopt;
        for (size_t k = n; k < 9; ++k) nanos *= 10;
    }
    int offsetMin = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                         hour * 3600 + minute * 60 + second - offsetMin * 60;
    DateTime dt;
    dt.text = std::string(s);
    // Years far from now (any four digits are valid text) do not fit the clock's nanoseconds: saturate.
    using sys = std::chrono::system_clock;
    const int64_t maxSecs = std::chrono::duration_cast<std::chrono::seconds>(sys::duration::max()).count() - 1;
    if (secs >= maxSecs) {
        dt.instant = sys::time_point::max();
    } else if (secs <= -maxSecs) {
        dt.instant = sys::time_point::min();
    } else {
        dt.instant = sys::time_point(
            std::chrono::duration_cast<sys::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
    }
    return dt;
}

Result<ShowScheduleSettings> decodeShowScheduleSettings(std::string_view text) {
    // A byte-order mark is not JSON; the parser would otherwise skip it silently.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("invalid character at offset 0: byte-order mark");
    ojson doc;
    try {
        if (isValidUtf8(text))
            doc = ojson::parse(text);
        else
            doc = ojson::parse(sanitizeUtf8(text));
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    ShowScheduleSettings out;
    if (doc.is_null()) return out;
    if (!doc.is_object()) return typeError("ShowScheduleSettings", "object", doc);
    auto err = forMembers(doc, {"Shows"}, [&](std::string_view, const ojson& shows) -> Status {
        if (shows.is_null()) return ok();
        if (!shows.is_array()) return typeError("Shows", "array", shows);
        out.Shows.clear();
        for (const auto& s : shows) {
            LORShow show;
            if (auto e = decodeShow(s, show)) return e;
            out.Shows.push_back(std::move(show));
        }
        return ok();
    });
    if (err) return *err;
    return out;
}

Result<ShowScheduleSettings> parseShowScheduleSettings(std::string_view path, const Logger& log) {
    if (auto err = validateFilePath(path)) return err->wrap("invalid file path");
    auto size = statFileSize(path);
    if (!size) return size.error().wrap("failed to stat file");
    if (*size > kMaxScheduleFileBytes)
        return Error("file too large: " + std::to_string(*size) + " bytes (max 10MB)");
    auto content = readWholeFile(path);
    if (!content) return content.error().wrap("failed to read file");
    auto settings = decodeShowScheduleSettings(*content);
    if (!settings) return settings.error().wrap("failed to parse JSON");
    for (const auto& show : settings->Shows)
        log.debug("Parsed LOR show", "name", show.Name, "filepath", show.Filepath, "active", show.IsActive);
    log.debug("Parsed ShowScheduleSettings", "showCount", settings->Shows.size(), "file", path);
    return settings;
}

}  // namespace lumitrove::lor
