#include "internal/core/lor/timecode_math.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace lumitrove::lor {

double frameRateForType(int type) {
    switch (type) {
        case 0: return 24;
        case 1: return 25;
        case 2: return 29.97;
        default: return 30;
    }
}

double timecodeSeconds(int hours, int minutes, int seconds, int frames, int type) {
    return hours * 3600.0 + minutes * 60.0 + seconds + frames / frameRateForType(type);
}

std::string timecodeText(int hours, int minutes, int seconds, int frames) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", hours, minutes, seconds, frames);
    return buf;
}

double parseFloatOrZero(std::string_view text) {
    if (text.empty()) return 0;
    for (char c : text)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return 0;
    std::string s(text);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return 0;
    return v;
}

namespace {

double hms(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        auto colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 3) return 0;
    return parseFloatOrZero(parts[0]) * 3600 + parseFloatOrZero(parts[1]) * 60 + parseFloatOrZero(parts[2]);
}

}  // namespace

double parseSimpleTimecode(std::string_view text) { return hms(text); }
double parseDurationString(std::string_view text) { return hms(text); }

double parseTimecodeConstraint(std::string_view text, const Logger& log) {
    if (text.substr(0, 2) != "PT") {
        log.warn("Invalid timecode constraint format", "constraint", text);
        return -1;
    }
    std::string_view rest = text.substr(2);
    double value[3] = {0, 0, 0};
    const char units[3] = {'H', 'M', 'S'};
    for (int i = 0; i < 3; ++i) {
        auto pos = rest.find(units[i]);
        if (pos == std::string_view::npos) continue;
        value[i] = parseFloatOrZero(rest.substr(0, pos));
        rest = rest.substr(pos + 1);
    }
    return value[0] * 3600 + value[1] * 60 + value[2];
}

}  // namespace lumitrove::lor
