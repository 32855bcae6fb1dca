#include "tools/lumitrove-lor-sim/show_timeline.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/platform/registry.hpp"
#include "internal/platform/utf8_path.hpp"
#include "tools/lumitrove-lor-sim/sample_install.hpp"

namespace lumitrove::lorsim {

namespace fs = std::filesystem;

double ShowTimeline::length() const {
    double end = 0;
    for (const auto& s : songs) end = std::max(end, s.end());
    return end;
}

int ShowTimeline::songAt(double seconds) const {
    for (std::size_t i = 0; i < songs.size(); ++i)
        if (songs[i].start <= seconds && seconds < songs[i].end()) return static_cast<int>(i);
    return -1;
}

namespace {

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(),
                      [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
}

std::string decodeShowName(std::string s) {
    for (auto [from, to] : {std::pair{"*O", "("}, std::pair{"*C", ")"}}) {
        for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + 1)) s.replace(pos, 2, to);
    }
    return s;
}

struct Token {
    std::string text;
    std::vector<Token> items;
    bool isList = false;
};

// A plain balanced-parenthesis reader: enough for show files that LOR and this simulator write.
struct ListReader {
    std::string_view s;
    std::size_t pos = 0;

    Result<Token> list() {
        Token t;
        t.isList = true;
        ++pos;  // '('
        std::string text;
        while (pos < s.size()) {
            const char c = s[pos];
            if (c == '(') {
                auto inner = list();
                if (!inner) return inner.error();
                t.items.push_back(std::move(*inner));
                continue;
            }
            ++pos;
            if (c == ',' || c == ')') {
                if (auto tt = trim(text); !tt.empty()) t.items.push_back(Token{tt, {}, false});
                text.clear();
                if (c == ')') return t;
            } else {
                text.push_back(c);
            }
        }
        return Error("unbalanced parentheses");
    }
};

std::string readWhole(const fs::path& path, Status& status) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        status = Error("cannot read " + platform::pathToUtf8(path));
        return {};
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const nlohmann::json* memberNoCase(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& k = it.key();
        if (k.size() == key.size() &&
            std::equal(k.begin(), k.end(), key.begin(),
                       [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
            return &*it;
    }
    return nullptr;
}

std::string stringMember(const nlohmann::json& obj, std::string_view key) {
    const auto* v = memberNoCase(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

fs::path joinUnlessAbsolute(const fs::path& base, const std::string& p) {
    fs::path path = platform::pathFromUtf8(p);
    return path.is_absolute() ? path : base / path;
}

}  // namespace

std::optional<double> parseIsoDuration(std::string_view text) {
    if (text.substr(0, 2) != "PT") return std::nullopt;
    std::string_view rest = text.substr(2);
    double total = 0;
    for (auto [unit, factor] : {std::pair{'H', 3600.0}, std::pair{'M', 60.0}, std::pair{'S', 1.0}}) {
        const auto at = rest.find(unit);
        if (at == std::string_view::npos) continue;
        double v = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + at, v);
        if (ec != std::errc() || p != rest.data() + at) return std::nullopt;
        total += v * factor;
        rest = rest.substr(at + 1);
    }
    if (!rest.empty()) return std::nullopt;
    return total;
}

Result<std::vector<ShowEntry>> readShowEntries(std::string_view text) {
    const std::string body = trim(text);
    if (body.empty() || body.front() != '(') return Error("show file does not begin with '('");
    ListReader reader{body};
    auto top = reader.list();
    if (!top) return top.error().wrap("show file");
    std::vector<ShowEntry> entries;
    for (const auto& item : top->items) {
        if (!item.isList) continue;
        ShowEntry e;
        for (const auto& field : item.items) {
            if (!field.isList) continue;
            for (const auto& t : field.items) {
                if (t.isList) continue;
                if (endsWithNoCase(t.text, ".loredit")) e.sequenceFiles.push_back(decodeShowName(t.text));
                else if (t.text.starts_with("PT")) e.constraints.push_back(t.text);
            }
        }
        if (!e.sequenceFiles.empty()) entries.push_back(std::move(e));
    }
    return entries;
}

std::map<std::string, std::string> elementAttributes(std::string_view xml, std::string_view element) {
    std::map<std::string, std::string> attrs;
    const std::string open = "<" + std::string(element);
    std::size_t pos = 0;
    while (true) {
        pos = xml.find(open, pos);
        if (pos == std::string_view::npos) return attrs;
        pos += open.size();
        if (pos < xml.size() && (std::isspace((unsigned char)xml[pos]) || xml[pos] == '>' || xml[pos] == '/')) break;
    }
    auto skipSpace = [&] {
        while (pos < xml.size() && std::isspace((unsigned char)xml[pos])) ++pos;
    };
    while (true) {
        skipSpace();
        if (pos >= xml.size() || xml[pos] == '>' || xml[pos] == '/') return attrs;
        const auto nameStart = pos;
        while (pos < xml.size() && xml[pos] != '=' && !std::isspace((unsigned char)xml[pos])) ++pos;
        std::string name(xml.substr(nameStart, pos - nameStart));
        skipSpace();
        if (pos >= xml.size() || xml[pos] != '=') return attrs;
        ++pos;
        skipSpace();
        if (pos >= xml.size() || (xml[pos] != '"' && xml[pos] != '\'')) return attrs;
        const char quote = xml[pos++];
        const auto end = xml.find(quote, pos);
        if (end == std::string_view::npos) return attrs;
        std::string value(xml.substr(pos, end - pos));
        pos = end + 1;
        static const std::pair<const char*, const char*> entities[] = {
            {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
        for (auto [from, to] : entities) {
            const std::string f(from);
            for (auto at = value.find(f); at != std::string::npos; at = value.find(f, at + 1)) value.replace(at, f.size(), to);
        }
        attrs[name] = std::move(value);
    }
}

Result<ShowTimeline> loadShowTimeline(const fs::path& root, std::string_view showName) {
    const InstallPaths paths = installPaths(root);
    auto registry = platform::fileRegistry(paths.registryFile);
    auto value = [&](std::string_view name) -> std::string {
        for (auto hive : {platform::Hive::CurrentUser, platform::Hive::LocalMachine}) {
            auto key = registry->openKey(hive, kLorRegistryKey);
            if (!key) continue;
            if (auto v = (*key)->getString(name)) return *v;
        }
        return {};
    };
    const fs::path common = value("CommonDataPath");
    const fs::path audio = value("AudioPath");
    const fs::path sequences = value("NonAudioPath");
    if (common.empty()) return Error("no CommonDataPath in " + platform::pathToUtf8(paths.registryFile));

    Status st;
    const fs::path schedulePath = common / u8"ShowScheduleSettings.json";
    const std::string scheduleText = readWhole(schedulePath, st);
    if (st) return *st;
    nlohmann::json schedule = nlohmann::json::parse(scheduleText, nullptr, false);
    const auto* shows = memberNoCase(schedule, "Shows");
    if (!shows || !shows->is_array()) return Error(platform::pathToUtf8(schedulePath) + ": no \"Shows\" array");

    const nlohmann::json* chosen = nullptr;
    for (const auto& s : *shows) {
        const std::string name = stringMember(s, "Name");
        const auto* active = memberNoCase(s, "IsActive");
        const bool isActive = active && active->is_boolean() && active->get<bool>();
        if (showName.empty() ? isActive && endsWithNoCase(stringMember(s, "Filepath"), ".lss") : name == showName) {
            chosen = &s;
            break;
        }
    }
    if (!chosen)
        return Error(showName.empty() ? "no active show in " + platform::pathToUtf8(schedulePath)
                                      : "no show named \"" + std::string(showName) + "\" in " + platform::pathToUtf8(schedulePath));

    ShowTimeline show;
    show.name = stringMember(*chosen, "Name");
    show.showFile = joinUnlessAbsolute(sequences.empty() ? common : sequences, stringMember(*chosen, "Filepath"));
    const std::string showText = readWhole(show.showFile, st);
    if (st) return *st;
    auto entries = readShowEntries(showText);
    if (!entries) return entries.error().wrap(platform::pathToUtf8(show.showFile));

    for (const auto& entry : *entries) {
        for (std::size_t j = 0; j < entry.sequenceFiles.size() && j < entry.constraints.size(); ++j) {
            const auto start = parseIsoDuration(entry.constraints[j]);
            if (!start) return Error(platform::pathToUtf8(show.showFile) + ": bad time constraint " + entry.constraints[j]);
            TimelineSong song;
            song.sequenceFile = entry.sequenceFiles[j];
            song.sequencePath = joinUnlessAbsolute(sequences, song.sequenceFile);
            const std::string xml = readWhole(song.sequencePath, st);
            if (st) return *st;
            const auto attrs = elementAttributes(xml, "sequence");
            long cs = 0;
            if (auto it = attrs.find("totalCentiseconds"); it != attrs.end()) {
                auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), cs);
                if (ec != std::errc() || cs < 0) return Error(platform::pathToUtf8(song.sequencePath) + ": bad totalCentiseconds");
            }
            song.start = *start;
            song.duration = cs / 100.0;
            song.sequenceFileExists = true;
            if (auto it = attrs.find("musicFilename"); it != attrs.end() && !it->second.empty())
                song.audioFile = joinUnlessAbsolute(audio, it->second).lexically_normal();
            auto title = attrs.find("musicTitle");
            song.title = title != attrs.end() && !title->second.empty() ? title->second
                                                                        : platform::pathToUtf8(platform::pathFromUtf8(song.sequenceFile).stem());
            show.songs.push_back(std::move(song));
        }
    }
    if (show.songs.empty()) return Error(platform::pathToUtf8(show.showFile) + ": no sequence placed on the timeline");
    std::stable_sort(show.songs.begin(), show.songs.end(),
                     [](const TimelineSong& a, const TimelineSong& b) { return a.start < b.start; });
    return show;
}

ShowTimeline builtInTimeline() {
    ShowTimeline show;
    show.name = kSampleShowName;
    show.showFile = platform::pathFromUtf8(kSampleShowFile);
    for (const auto& s : sampleSongs()) {
        TimelineSong song;
        song.sequenceFile = s.sequenceFile;
        song.title = s.title;
        song.sequencePath = platform::pathFromUtf8(s.sequenceFile);
        song.audioFile = platform::pathFromUtf8(s.audioFile);
        song.start = parseIsoDuration(s.constraint).value_or(0);
        song.duration = s.centiseconds / 100.0;
        show.songs.push_back(std::move(song));
    }
    return show;
}

}  // namespace lumitrove::lorsim
