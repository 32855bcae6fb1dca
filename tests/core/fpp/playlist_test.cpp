#include "internal/core/fpp/playlist.hpp"

#include <gtest/gtest.h>

#include <map>

namespace lumitrove::fpp {
namespace {

FPPPlaylistEntry media(std::string name) {
    FPPPlaylistEntry e;
    e.Type = "both";
    e.Enabled.value = 1;
    e.MediaName = std::move(name);
    return e;
}
FPPPlaylistEntry sequenceOnly() {
    FPPPlaylistEntry e;
    e.Type = "sequence";
    e.Enabled.value = 1;
    e.SequenceName = "lights.fseq";
    return e;
}
FPPPlaylistEntry disabled(std::string name) {
    auto e = media(std::move(name));
    e.Enabled.value = 0;
    return e;
}
FPPPlaylistEntry nested(std::string name) {
    FPPPlaylistEntry e;
    e.Type = "Playlist";
    e.Enabled.value = 1;
    e.Name = std::move(name);
    return e;
}

// Playlists served from memory; a name not in the table fails like an unreachable API.
struct Library {
    std::map<std::string, FPPPlaylist> playlists;
    mutable std::vector<std::string> fetched;
    PlaylistFetcher fetcher() const {
        return [this](const std::string& name) -> Result<FPPPlaylist> {
            fetched.push_back(name);
            auto it = playlists.find(name);
            if (it == playlists.end()) return Error("failed to fetch playlist '" + name + "': connection refused");
            return it->second;
        };
    }
};

std::string join(const Result<std::vector<std::string>>& r) {
    if (!r) return "error: " + r.error().message();
    std::string out;
    for (auto& s : *r) out += (out.empty() ? "" : ",") + s;
    return out;
}

TEST(LookAhead, NextSongs) {
    Library lib;
    FPPPlaylist show;
    show.LeadIn = {media("intro.mp3"), media("  ")};
    show.MainPlaylist = {media("A.mp3"), sequenceOnly(), disabled("Skip.mp3"), media("B.mp3"), media("C.mp3")};
    show.LeadOut = {sequenceOnly(), media("X.mp3"), media("Y.mp3")};
    lib.playlists["show"] = show;
    FPPPlaylist bare;
    bare.MainPlaylist = {media("A.mp3"), media("B.mp3"), media("C.mp3")};
    bare.LeadIn = {media("intro.mp3")};
    lib.playlists["bare"] = bare;
    FPPPlaylist blank;
    blank.LeadIn = {media("intro.mp3")};
    blank.MainPlaylist = {sequenceOnly()};
    lib.playlists["blank"] = blank;

    struct Case {
        std::string playlist, section;
        int64_t index;
        std::string want;
    } cases[] = {
        // Positions: A=0, sequence-only=1, B=2, C=3 (the disabled entry takes no place).
        {"show", "mainPlaylist", 0, "B.mp3"},
        {"show", "mainPlaylist", 1, "B.mp3"},
        {"show", "mainPlaylist", 2, "C.mp3"},
        {"show", "mainPlaylist", 3, "A.mp3,X.mp3"},
        {"bare", "mainPlaylist", 0, "B.mp3"},
        {"bare", "mainPlaylist", 2, "A.mp3"},
        {"show", "MAINPLAYLIST", 0, "B.mp3"},
        {"show", "leadIn", 0, "A.mp3"},   // only blank names after it
        {"bare", "leadin", 0, "A.mp3"},   // at its last index
        {"blank", "leadIn", 0, ""},        // a main playlist with nothing to play
        {"show", "leadOut", 0, "X.mp3"},
        {"show", "leadOut", 2, ""},        // at its last index
        {"show", "leadOut", 3, "error: item index 3 out of range for section 'leadOut'"},
        {"bare", "mainPlaylist", 5, "error: item index 5 out of range for section 'mainPlaylist'"},
        {"bare", "MainPlaylist", -1, "error: item index -1 out of range for section 'MainPlaylist'"},
        {"show", "main", 0, "error: invalid section 'main'"},
        {"missing", "mainPlaylist", 0, "error: failed to fetch playlist 'missing': connection refused"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(join(getNextSongs(lib.fetcher(), c.playlist, c.section, c.index)), c.want)
            << c.playlist << " " << c.section << " " << c.index;
}

TEST(LookAhead, NestedPlaylistsExpandInPlaceAndLoopsAreCut) {
    Library lib;
    FPPPlaylist outer;
    outer.MainPlaylist = {media("A.mp3"), nested("inner"), nested("gone"), nested(""), media("D.mp3"), nested("outer")};
    lib.playlists["outer"] = outer;
    FPPPlaylist inner;
    inner.LeadIn = {media("B.mp3")};
    inner.MainPlaylist = {nested("outer"), nested("inner"), media("C.mp3")};
    inner.LeadOut = {disabled("Z.mp3")};
    lib.playlists["inner"] = inner;

    auto names = flattenEntries(lib.playlists["outer"].MainPlaylist, lib.fetcher(), {"outer"});
    EXPECT_EQ(names, (std::vector<std::string>{"A.mp3", "B.mp3", "C.mp3", "D.mp3"}));
    EXPECT_EQ(join(getNextSongs(lib.fetcher(), "outer", "mainPlaylist", 1)), "C.mp3");
    EXPECT_EQ(join(getNextSongs(lib.fetcher(), "outer", "mainPlaylist", 3)), "A.mp3");
}

TEST(LookAhead, TwoPlaylistsContainingEachOtherEndQuickly) {
    Library lib;
    FPPPlaylist a, b;
    a.MainPlaylist = {media("a.mp3"), nested("b")};
    b.MainPlaylist = {media("b.mp3"), nested("a")};
    lib.playlists["a"] = a;
    lib.playlists["b"] = b;
    EXPECT_EQ(join(getNextSongs(lib.fetcher(), "a", "mainPlaylist", 0)), "b.mp3");
    EXPECT_LE(lib.fetched.size(), 4u);
}

TEST(PlaylistJson, DecodesFieldsAndIntOrString) {
    auto p = parsePlaylistJson(R"({
        "name": "Show", "version": 3, "repeat": "1", "loopCount": 0, "empty": false, "desc": "x",
        "random": null, "unknown": {"deep": [1, 2]},
        "leadIn": null,
        "mainPlaylist": [
            {"type": "both", "enabled": "1", "playOnce": 0, "mediaName": "A.mp3", "sequenceName": "A.fseq",
             "duration": 181.5, "timecode": "00:00"},
            {"type": "pause", "enabled": 1, "duration": null},
            {"type": "media", "enabled": "0", "mediaName": "B.mp3"}
        ],
        "LEADOUT": [{"TYPE": "media", "Enabled": 1, "MediaName": "X.mp3"}],
        "playlistInfo": {"total_duration": null, "total_items": 4}
    })");
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->Name, "Show");
    EXPECT_EQ(p->Repeat.value, 1);
    EXPECT_EQ(p->Random.value, 0);
    ASSERT_EQ(p->MainPlaylist.size(), 3u);
    EXPECT_EQ(p->MainPlaylist[0].Enabled.value, 1);
    EXPECT_EQ(p->MainPlaylist[0].Duration, 181.5);
    EXPECT_EQ(p->MainPlaylist[1].MediaName, "");
    EXPECT_EQ(p->MainPlaylist[2].Enabled.value, 0);
    ASSERT_EQ(p->LeadOut.size(), 1u);
    EXPECT_EQ(p->LeadOut[0].MediaName, "X.mp3");
    EXPECT_EQ(p->PlaylistInfo.TotalItems, 4);
}

TEST(PlaylistJson, WrongTypesFailTheWholePlaylist) {
    struct Case {
        std::string json, want;
    } cases[] = {
        {R"({"mainPlaylist": [{"enabled": true}]})", "IntOrString: invalid type for value 'true'"},
        {R"({"mainPlaylist": [{"enabled": 1.5}]})", "IntOrString: invalid type for value '1.5'"},
        {R"({"mainPlaylist": [{"enabled": "yes"}]})",
         "IntOrString: cannot convert string 'yes' to int: parsing \"yes\": invalid syntax"},
        {R"({"repeat": [1]})", "IntOrString: invalid type for value '[1]'"},
        {R"({"name": 5})", "cannot decode number into field name of type string"},
        {R"({"version": "3"})", "cannot decode string into field version of type int"},
        {R"({"version": 3.5})", "cannot decode number into field version of type int"},
        {R"({"mainPlaylist": {"a": 1}})", "cannot decode object into field mainPlaylist of type []FPPPlaylistEntry"},
        {R"({"mainPlaylist": [5]})", "cannot decode number into field entry of type FPPPlaylistEntry"},
        {R"([])", "cannot decode array into field playlist of type FPPPlaylist"},
    };
    for (const auto& c : cases) {
        auto p = parsePlaylistJson(c.json);
        ASSERT_FALSE(p.ok()) << c.json;
        EXPECT_EQ(p.error().message(), c.want) << c.json;
    }
    EXPECT_FALSE(parsePlaylistJson("{\"name\": ").ok());
}

TEST(PlaylistJson, SequenceMeta) {
    auto m = parseSequenceMetaJson(R"({"Name": "Carol.fseq", "variableHeaders": {"mf": "/home/fpp/media/music/Carol.mp3", "sp": "x"}})");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Mf, "/home/fpp/media/music/Carol.mp3");
    EXPECT_FALSE(parseSequenceMetaJson(R"({"variableHeaders": {"mf": 3}})").ok());
    EXPECT_EQ(parseSequenceMetaJson(R"({"variableHeaders": null})")->Mf, "");
}

TEST(PlaylistApi, PathSegmentEscaping) {
    EXPECT_EQ(escapePathSegment("Main Show"), "Main%20Show");
    EXPECT_EQ(escapePathSegment("../a/b?c#d%"), "..%2Fa%2Fb%3Fc%23d%25");
    EXPECT_EQ(escapePathSegment("Carol_of-the.Bells~"), "Carol_of-the.Bells~");
    EXPECT_EQ(escapePathSegment("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace lumitrove::fpp
