#include "internal/core/fpp/multisync.hpp"

#include <gtest/gtest.h>

namespace lumitrove::fpp {
namespace {

// What a datagram turns into, flattened to text so one table covers every outcome.
std::string describe(const Multisync& m) {
    if (auto* c = std::get_if<MediaCommand>(&m)) return "cmd " + c->command + " [" + c->file + "]";
    if (auto* s = std::get_if<MediaSync>(&m)) return "pos [" + s->file + "] " + formatGoFloat(s->position);
    if (auto* p = std::get_if<PlaylistUpdate>(&m))
        return "playlist [" + p->playlist + "] [" + p->section + "] " + std::to_string(p->index);
    auto& r = std::get<Rejected>(m);
    return std::string(levelName(r.level)) + " " + r.message + " " + r.key + "=" + r.value;
}

TEST(MultisyncGrammar, Table) {
    struct Case {
        std::string datagram, want;
    } cases[] = {
        {"SendMediaOpenPacket/song.mp3", "cmd Open [song.mp3]"},
        {"SendMediaSyncStartPacket/song.mp3", "cmd Start [song.mp3]"},
        {"SendMediaSyncStopPacket/song.mp3", "cmd Stop [song.mp3]"},
        {"SendMediaSyncStopPacket/song.mp3/extra/fields", "cmd Stop [song.mp3]"},
        {"SendMediaSyncStartPacket/", "cmd Start []"},
        {"SendMediaSyncPacket/song.mp3/12.5", "pos [song.mp3] 12.5"},
        {"SendMediaSyncPacket/song.mp3/+3/x", "pos [song.mp3] 3"},
        {"SendMediaSyncPacket/song.mp3/1e1", "pos [song.mp3] 10"},
        // Single precision: the nearest float, widened.
        {"SendMediaSyncPacket/song.mp3/12.3456789", "pos [song.mp3] 12.34567928314209"},
        {"SendMediaSyncPacket/song.mp3", "WARN Error parsing SendMediaSyncPacket message: msg=SendMediaSyncPacket/song.mp3"},
        {"SendMediaSyncPacket/song.mp3/abc",
         "WARN Error parsing float from unix socket Error=parsing \"abc\": invalid syntax"},
        {"SendMediaSyncPacket/song.mp3/", "WARN Error parsing float from unix socket Error=parsing \"\": invalid syntax"},
        {"SendMediaSyncPacket/song.mp3/12.5 ", "WARN Error parsing float from unix socket Error=parsing \"12.5 \": invalid syntax"},
        {"SendMediaSyncPacket/song.mp3/nan", "WARN Error parsing float from unix socket Error=parsing \"nan\": invalid syntax"},
        {"SendMediaSyncPacket/song.mp3/1e40",
         "WARN Error parsing float from unix socket Error=parsing \"1e40\": value out of range"},
        {"SendPlaylistUpdate/Main Show/mainPlaylist/2", "playlist [Main Show] [mainPlaylist] 2"},
        {"SendPlaylistUpdate/Main Show/leadIn/-1", "playlist [Main Show] [leadIn] -1"},
        {"SendPlaylistUpdate/Main Show/leadIn", "WARN Error parsing SendPlaylistUpdate message: msg=SendPlaylistUpdate/Main Show/leadIn"},
        {"SendPlaylistUpdate/Main Show/leadIn/two",
         "WARN Error parsing int from unix socket Error=parsing \"two\": invalid syntax"},
        {"SendPlaylistUpdate/Main Show/leadIn/1.0",
         "WARN Error parsing int from unix socket Error=parsing \"1.0\": invalid syntax"},
        {"SendPlaylistUpdate/Main Show/leadIn/99999999999999999999",
         "WARN Error parsing int from unix socket Error=parsing \"99999999999999999999\": value out of range"},
        {"no slash at all", "WARN Error parsing multisync message: msg=no slash at all"},
        {"", "WARN Error parsing multisync message: msg="},
        {"sendmediasyncstartpacket/song.mp3", "WARN Unknown Sync Action Action=sendmediasyncstartpacket"},
        {"/song.mp3", "WARN Unknown Sync Action Action="},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parseMultisync(c.datagram)), c.want) << c.datagram;
}

TEST(MultisyncGrammar, NumbersRejectDoubleSigns) {
    for (auto text : {"+-1", "++1", "-+1", "--1", "+", "-"}) {
        EXPECT_FALSE(parseDecimalInt(text).ok()) << text;
        EXPECT_FALSE(parseFloat32(text).ok()) << text;
    }
    EXPECT_EQ(*parseDecimalInt("-42"), -42);
    EXPECT_EQ(*parseFloat32("-0.5"), -0.5f);
}

}  // namespace
}  // namespace lumitrove::fpp
