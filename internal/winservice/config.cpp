#include "internal/winservice/config.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/core/cloud/endpoints.hpp"
#include "internal/platform/local_time.hpp"

namespace lumitrove::winservice {

using nlohmann::json;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

Error typeError(const json& v, std::string_view field, std::string_view want) {
    return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into Go struct field " +
                 std::string(field) + " of type " + std::string(want));
}

Status readString(const json& v, std::string_view field, std::string& out) {
    if (v.is_null()) return ok();
    if (!v.is_string()) return typeError(v, field, "string");
    out = v.get<std::string>();
    return ok();
}

Status readBool(const json& v, std::string_view field, bool& out) {
    if (v.is_null()) return ok();
    if (!v.is_boolean()) return typeError(v, field, "bool");
    out = v.get<bool>();
    return ok();
}

Status readDuration(const json& v, std::string_view field, Duration& out) {
    if (v.is_null()) return ok();
    if (!v.is_number_integer()) return typeError(v, field, "time.Duration");
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return typeError(v, field, "time.Duration");
    out = Duration(v.get<int64_t>());
    return ok();
}

Status decodeWindow(const json& v, UpdateWindow& w) {
    if (v.is_null()) return ok();
    if (!v.is_object()) return typeError(v, "Config.updateWindow", "main.UpdateWindow");
    for (const auto& [k, m] : v.items()) {
        Status s;
        if (iequals(k, "start")) s = readString(m, "UpdateWindow.start", w.Start);
        else if (iequals(k, "end")) s = readString(m, "UpdateWindow.end", w.End);
        else if (iequals(k, "timezone")) s = readString(m, "UpdateWindow.timezone", w.Timezone);
        else if (iequals(k, "enabled")) s = readBool(m, "UpdateWindow.enabled", w.Enabled);
        if (s) return s;
    }
    return ok();
}

}  // namespace

Config defaultConfig() {
    Config c;
    c.UpdateURL = cloud::releaseVersionUrl();
    return c;
}

Status decodeConfig(std::string_view text, Config& c) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        return Error(e.what());
    }
    if (doc.is_null()) return ok();
    if (!doc.is_object()) return typeError(doc, "Config", "main.Config");
    for (const auto& [k, v] : doc.items()) {
        Status s;
        if (iequals(k, "updateInterval")) s = readDuration(v, "Config.updateInterval", c.UpdateInterval);
        else if (iequals(k, "updateBackoffMax")) s = readDuration(v, "Config.updateBackoffMax", c.UpdateBackoffMax);
        else if (iequals(k, "updateWindow")) s = decodeWindow(v, c.updateWindow);
        else if (iequals(k, "autoUpdate")) s = readBool(v, "Config.autoUpdate", c.AutoUpdate);
        else if (iequals(k, "updateURL")) s = readString(v, "Config.updateURL", c.UpdateURL);
        else if (iequals(k, "logLevel")) s = readString(v, "Config.logLevel", c.LogLevel);
        if (s) return s;
    }
    return ok();
}

std::string formatRFC3339Nano(WallTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
    long frac = static_cast<long>(ns % 1000000000);
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    auto local = platform::localTime(secs);
    const std::tm& tm = local.tm;
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac) {
        char f[16];
        std::snprintf(f, sizeof f, ".%09ld", frac);
        std::string fs = f;
        while (fs.back() == '0') fs.pop_back();
        out += fs;
    }
    long off = local.utcOffsetSeconds;
    if (off == 0) return out + "Z";
    char z[32];
    int a = static_cast<int>(std::labs(off));
    std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return out + z;
}

std::optional<WallTime> parseRFC3339(std::string_view s) {
    auto num = [&](size_t pos, size_t len) -> std::optional<int> {
        if (pos + len > s.size()) return std::nullopt;
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    auto Y = num(0, 4), M = num(5, 2), D = num(8, 2), h = num(11, 2), m = num(14, 2), sec = num(17, 2);
    if (!Y || !M || !D || !h || !m || !sec || *M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *m > 59 || *sec > 59) {
        return std::nullopt;
    }
    size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
        if (pos == start || pos - start > 9) return std::nullopt;
        auto digits = std::string(s.substr(start, pos - start));
        digits.append(9 - digits.size(), '0');
        nanos = std::stoll(digits);
    }
    long offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
        if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
        offset = (*oh * 3600L + *om * 60L) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Days from the civil date, so the result does not depend on the machine's zone.
    int y = *Y - (*M <= 2);
    int era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned mp = static_cast<unsigned>((*M + 9) % 12);
    unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(*D) - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
    long long secs = days * 86400 + *h * 3600LL + *m * 60LL + *sec - offset;
    // The clock counts nanoseconds in 64 bits (1678 to 2262): a year outside overflows it, and a
    // last check that cannot be told is no last check.
    constexpr long long kLimit = std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1;
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string encodeUpdateState(WallTime lastCheck) {
    json j;
    j["lastCheck"] = formatRFC3339Nano(lastCheck);
    return j.dump(2);
}

std::optional<WallTime> decodeUpdateState(std::string_view text) {
    try {
        auto j = json::parse(text);
        if (!j.is_object()) return std::nullopt;
        for (const auto& [k, v] : j.items()) {
            if (iequals(k, "lastCheck") && v.is_string()) return parseRFC3339(v.get<std::string>());
        }
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

}  // namespace lumitrove::winservice
