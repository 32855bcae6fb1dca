#include "internal/core/fpp/playlist.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/core/fpp/multisync.hpp"

namespace lumitrove::fpp {

using nlohmann::json;

namespace {

// Deeper nesting than this is surely a loop the name check missed (names differing only in case).
constexpr size_t kMaxNesting = 16;

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view kindOf(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "bool";
        case json::value_t::string: return "string";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        default: return "number";
    }
}

Error typeError(const json& j, std::string_view field, std::string_view want) {
    return Error("cannot decode " + std::string(kindOf(j)) + " into field " + std::string(field) + " of type " +
                 std::string(want));
}

// An exact key wins; otherwise the first key equal without regard to case.
const json* member(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    for (auto i = obj.begin(); i != obj.end(); ++i)
        if (equalsNoCase(i.key(), key)) return &*i;
    return nullptr;
}

// Each reader leaves the field alone when the key is missing or null.
Status readText(const json& obj, std::string_view key, std::string& out) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return ok();
    if (!v->is_string()) return typeError(*v, key, "string");
    out = v->get<std::string>();
    return ok();
}

Status readInt(const json& obj, std::string_view key, int64_t& out) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return ok();
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
        return typeError(*v, key, "int");
    out = v->get<int64_t>();
    return ok();
}

Status readBool(const json& obj, std::string_view key, bool& out) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return ok();
    if (!v->is_boolean()) return typeError(*v, key, "bool");
    out = v->get<bool>();
    return ok();
}

Status readNumber(const json& obj, std::string_view key, std::optional<double>& out) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return ok();
    if (!v->is_number()) return typeError(*v, key, "float64");
    out = v->get<double>();
    return ok();
}

Result<IntOrString> decodeIntOrString(const json& j) {
    if (j.is_null()) return IntOrString{0};
    if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX))
        return IntOrString{j.get<int64_t>()};
    if (j.is_string()) {
        auto text = j.get<std::string>();
        auto v = parseDecimalInt(text);
        if (!v) return Error("IntOrString: cannot convert string '" + text + "' to int: " + v.error().message());
        return IntOrString{*v};
    }
    return Error("IntOrString: invalid type for value '" + j.dump() + "'");
}

Status readIntOrString(const json& obj, std::string_view key, IntOrString& out) {
    const json* v = member(obj, key);
    if (!v) return ok();
    auto r = decodeIntOrString(*v);
    if (!r) return r.error();
    out = *r;
    return ok();
}

Result<FPPPlaylistEntry> decodeEntry(const json& j) {
    FPPPlaylistEntry e;
    if (j.is_null()) return e;
    if (!j.is_object()) return typeError(j, "entry", "FPPPlaylistEntry");
    for (auto st : {readText(j, "type", e.Type), readIntOrString(j, "enabled", e.Enabled),
                    readIntOrString(j, "playOnce", e.PlayOnce), readText(j, "fileMode", e.FileMode),
                    readText(j, "mediaName", e.MediaName), readText(j, "videoOut", e.VideoOut),
                    readText(j, "timecode", e.Timecode), readNumber(j, "duration", e.Duration),
                    readText(j, "sequenceName", e.SequenceName), readText(j, "name", e.Name)}) {
        if (st) return *st;
    }
    return e;
}

Status readEntries(const json& obj, std::string_view key, std::vector<FPPPlaylistEntry>& out) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return ok();
    if (!v->is_array()) return typeError(*v, key, "[]FPPPlaylistEntry");
    for (const auto& item : *v) {
        auto e = decodeEntry(item);
        if (!e) return e.error();
        out.push_back(std::move(*e));
    }
    return ok();
}

Result<json> parseDocument(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

Result<IntOrString> decodeIntOrString(std::string_view text) {
    auto j = parseDocument(text);
    if (!j) return j.error();
    return decodeIntOrString(*j);
}

Result<FPPPlaylist> parsePlaylistJson(std::string_view text) {
    auto doc = parseDocument(text);
    if (!doc) return doc.error();
    const json& j = *doc;
    FPPPlaylist p;
    if (j.is_null()) return p;
    if (!j.is_object()) return typeError(j, "playlist", "FPPPlaylist");
    Status st;
    if ((st = readText(j, "name", p.Name)) || (st = readInt(j, "version", p.Version)) ||
        (st = readIntOrString(j, "repeat", p.Repeat)) || (st = readIntOrString(j, "loopCount", p.LoopCount)) ||
        (st = readBool(j, "empty", p.Empty)) || (st = readText(j, "desc", p.Desc)) ||
        (st = readIntOrString(j, "random", p.Random)) || (st = readEntries(j, "leadIn", p.LeadIn)) ||
        (st = readEntries(j, "mainPlaylist", p.MainPlaylist)) || (st = readEntries(j, "leadOut", p.LeadOut)))
        return *st;
    if (const json* info = member(j, "playlistInfo"); info && !info->is_null()) {
        if (!info->is_object()) return typeError(*info, "playlistInfo", "PlaylistInfo");
        if ((st = readNumber(*info, "total_duration", p.PlaylistInfo.TotalDuration)) ||
            (st = readInt(*info, "total_items", p.PlaylistInfo.TotalItems)))
            return *st;
    }
    return p;
}

Result<SequenceMeta> parseSequenceMetaJson(std::string_view text) {
    auto doc = parseDocument(text);
    if (!doc) return doc.error();
    const json& j = *doc;
    SequenceMeta m;
    if (j.is_null()) return m;
    if (!j.is_object()) return typeError(j, "sequence", "SequenceMeta");
    const json* headers = member(j, "variableHeaders");
    if (!headers || headers->is_null()) return m;
    if (!headers->is_object()) return typeError(*headers, "variableHeaders", "VariableHeaders");
    Status st;
    if ((st = readText(*headers, "mf", m.Mf)) || (st = readText(*headers, "sp", m.Sp))) return *st;
    return m;
}

Result<FPPPlaylist> getPlaylist(const FppApiClient& api, const std::string& name) {
    auto resp = api.get("/api/playlist/" + escapePathSegment(name) + "?mergeSubs=1");
    if (!resp) return Error("failed to fetch playlist '" + name + "': " + resp.error().message());
    if (resp->status != 200)
        return Error("API returned status " + std::to_string(resp->status) + " for playlist '" + name + "'");
    if (resp->bodyError)
        return Error("failed to read response for playlist '" + name + "': " + resp->bodyError->message());
    auto playlist = parsePlaylistJson(resp->body);
    if (!playlist) return Error("failed to parse JSON for playlist '" + name + "': " + playlist.error().message());
    return playlist;
}

std::vector<std::string> flattenEntries(const std::vector<FPPPlaylistEntry>& entries, const PlaylistFetcher& fetch,
                                        std::vector<std::string> expanding) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
        if (e.Enabled.value != 1) continue;
        if (!equalsNoCase(e.Type, "playlist")) {
            names.push_back(e.MediaName);
            continue;
        }
        if (e.Name.empty() || expanding.size() >= kMaxNesting ||
            std::find(expanding.begin(), expanding.end(), e.Name) != expanding.end())
            continue;
        auto sub = fetch(e.Name);
        if (!sub) continue;
        std::vector<FPPPlaylistEntry> all = sub->LeadIn;
        all.insert(all.end(), sub->MainPlaylist.begin(), sub->MainPlaylist.end());
        all.insert(all.end(), sub->LeadOut.begin(), sub->LeadOut.end());
        auto inner = expanding;
        inner.push_back(e.Name);
        auto subNames = flattenEntries(all, fetch, std::move(inner));
        names.insert(names.end(), subNames.begin(), subNames.end());
    }
    return names;
}

std::optional<std::string> findNextNonBlank(const std::vector<std::string>& names, long from) {
    for (long i = std::max(from + 1, 0L); i < static_cast<long>(names.size()); ++i) {
        const auto& n = names[static_cast<size_t>(i)];
        if (n.find_first_not_of(" \t\n\v\f\r") != std::string::npos) return n;
    }
    return std::nullopt;
}

Result<std::vector<std::string>> getNextSongs(const PlaylistFetcher& fetch, const std::string& playlistName,
                                              const std::string& section, int64_t index) {
    auto playlist = fetch(playlistName);
    if (!playlist) return playlist.error();
    const std::string which = lower(section);
    const std::vector<FPPPlaylistEntry>* entries = nullptr;
    if (which == "leadin") entries = &playlist->LeadIn;
    else if (which == "mainplaylist") entries = &playlist->MainPlaylist;
    else if (which == "leadout") entries = &playlist->LeadOut;
    else return Error("invalid section '" + section + "'");

    const std::vector<std::string> top{playlistName};
    auto names = flattenEntries(*entries, fetch, top);
    if (index < 0 || index >= static_cast<int64_t>(names.size()))
        return Error("item index " + std::to_string(index) + " out of range for section '" + section + "'");

    std::vector<std::string> next;
    if (auto n = findNextNonBlank(names, static_cast<long>(index))) {
        next.push_back(*n);
        return next;
    }
    if (which == "leadin") {
        if (auto first = findNextNonBlank(flattenEntries(playlist->MainPlaylist, fetch, top), -1)) next.push_back(*first);
    } else if (which == "mainplaylist") {
        if (auto first = findNextNonBlank(names, -1)) next.push_back(*first);
        if (auto out = findNextNonBlank(flattenEntries(playlist->LeadOut, fetch, top), -1)) next.push_back(*out);
    }
    return next;
}

}  // namespace lumitrove::fpp
