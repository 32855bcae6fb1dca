#include "internal/core/fpp/unix_socket_listener.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/core/runtime/executor.hpp"
#include "internal/core/runtime/task.hpp"
#include "tests/core/fpp/bridge_fakes.hpp"
#include "tests/core/fpp/fake_fpp_api.hpp"
#include "tests/support/env.hpp"
#include "tests/support/local_datagram.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumitrove::fpp {
namespace {

using namespace std::chrono_literals;
using testing::FakeMedia;
using testing::FakeSender;

const std::string kSongHash = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kBHash = "bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kCarolHash = "cccccccccccccccccccccccc";
const std::string kXHash = "dddddddddddddddddddddddd";

// Sends one datagram to a Unix socket path, as the FPP plug-in does.
void sendDatagram(const std::filesystem::path& path, const std::string& data) {
    EXPECT_EQ(testing::sendLocalDatagram(path, data), "");
}

#define SKIP_WITHOUT_LOCAL_DATAGRAMS()                                                                  \
    if (!testing::hostHasLocalDatagrams())                                                              \
    GTEST_SKIP() << "this host has no Unix datagram sockets; the listener's refusal there is tested by " \
                    "BindFailureIsLoggedAndTheFollowerStillRuns"

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class FppListenerTest : public ::testing::Test {
protected:
    ManualScheduler sched;
    ManualClock& clock = sched.manualClock();
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    Logger log{cap};
    FakeSender sender;
    std::string longName = std::string(1000, 'n');  // what is left of a 1500-byte datagram's name
    FakeMedia media{{{"song.mp3", kSongHash},
                     {"B.mp3", kBHash},
                     {"Carol.mp3", kCarolHash},
                     {"Carol of the Bells.mp3", kCarolHash},
                     {"X.mp3", kXHash},
                     {longName, kBHash}}};
    testing::TempDir dir;
    testing::FakeFppApi api;
    ContextPtr ctx = Context::background();
    Runtime rt{1, 1};  // last, so tasks end before the fakes they use

    FppDeps deps() {
        FppDeps d;
        d.io = rt.executor();
        d.blocking = rt.blocking().get_executor();
        d.log = log;
        d.sender = &sender;
        d.media = &media;
        d.scheduler = &sched;
        d.clock = &clock;
        d.processStart = clock.now() - 1500ms;
        d.api = FppApiClient(api.baseUrl(), 500ms);
        d.rfLogPath = dir / "rf.log";
        d.rfPollInterval = 10ms;
        return d;
    }
    std::shared_ptr<UnixSocketListener> make() { return UnixSocketListener::NewUnixSocketListener(deps(), dir / "sock"); }

    void TearDown() override {
        ctx->cancel();
        rt.stop();
    }
};

TEST_F(FppListenerTest, PositionAndCommandReports) {
    auto l = make();
    l->handleSync("song.mp3", 12.5f, 1234.567);
    EXPECT_EQ(l->currentSong(), "song.mp3");
    l->handleSync("unknown.mp3", 3.0f, 1300.0);
    EXPECT_EQ(l->currentSong(), "unknown.mp3");  // kept even though it cannot be reported
    l->handleCommand("unknown.mp3", "Start");
    l->handleCommand("song.mp3", "Open");
    l->handleCommand("unknown.mp3", "Stop");
    EXPECT_EQ(l->currentSong(), "");

    auto sent = sender.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].optional);
    EXPECT_EQ(sent[0].type, 1);
    EXPECT_EQ(sent[0].msg.MsgType, "pos");
    EXPECT_EQ(sent[0].msg.Hash, kSongHash);
    EXPECT_EQ(sent[0].msg.Position, 12.5);
    EXPECT_EQ(sent[0].msg.Timestamp, 1234.567);
    EXPECT_FALSE(sent[1].optional);
    EXPECT_EQ(sent[1].msg.MsgType, "cmd");
    EXPECT_EQ(sent[1].msg.Command, "Open");
    EXPECT_EQ(sent[1].msg.Hash, kSongHash);

    auto lines = cap->lines();
    // Where the host has no Unix datagram sockets, the listener's refusal comes first.
    if (!testing::hostHasLocalDatagrams() && !lines.empty() &&
        lines.front().rfind("ERROR Failed to listen to unix socket error=", 0) == 0)
        lines.erase(lines.begin());
    EXPECT_EQ(lines, (std::vector<std::string>{
                                "WARN Got sync message for media file not in cache.  Dropping message. media file=unknown.mp3 ",
                                "DEBUG Got cmd message for media file not in cache.  Dropping message. media file=unknown.mp3 command=Start ",
                                "WARN Got cmd message for media file not in cache.  Dropping message. media file=unknown.mp3 command=Stop ",
                            }));
}

TEST_F(FppListenerTest, SendFailuresAreLogged) {
    auto l = make();
    sender.queueError = Error("send queue is full");
    sender.optionalError = Error("connection busy");
    l->handleCommand("song.mp3", "Start");
    l->handleSync("song.mp3", 1.0f, 1.0);
    EXPECT_TRUE(cap->contains("ERROR Failed to send command message Error=send queue is full "));
    EXPECT_TRUE(cap->contains("ERROR Failed to send position message Error=connection busy "));
}

TEST_F(FppListenerTest, IdleLineIsWrittenOnceAfterTwentyQuietMinutes) {
    auto l = make();
    l->handleMessage("bad", 0);
    sched.advance(19min);
    l->handleMessage("bad", 0);
    sched.advance(19min);
    EXPECT_EQ(cap->count("Unix socket is idle"), 0u);
    sched.advance(1min);
    EXPECT_EQ(cap->count("INFO Unix socket is idle"), 1u);
    l->handleMessage("bad", 0);
    sched.advance(60min);
    EXPECT_EQ(cap->count("Unix socket is idle"), 1u);
    EXPECT_EQ(sched.pending(), 0u);
}

TEST_F(FppListenerTest, DatagramsOverARealSocket) {
    SKIP_WITHOUT_LOCAL_DATAGRAMS();
    std::ofstream(dir / "sock") << "stale";
    auto l = make();
    ASSERT_TRUE(l->bound());
    spawnTask(rt.executor(), "fpp", log, l->start(ctx));
    ASSERT_TRUE(eventually([&] { return std::filesystem::is_socket(dir / "sock"); }));

    sendDatagram(dir / "sock", "SendMediaSyncStartPacket/song.mp3");
    ASSERT_EQ(sender.waitFor(1).size(), 1u);
    sendDatagram(dir / "sock", "SendMediaSyncPacket/song.mp3/12.5");
    auto sent = sender.waitFor(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].msg.Command, "Start");
    EXPECT_EQ(sent[1].msg.MsgType, "pos");
    EXPECT_EQ(sent[1].msg.Position, 12.5);
    EXPECT_EQ(sent[1].msg.Timestamp, 1500.0);  // the receipt time on the injected clock
    EXPECT_TRUE(eventually([&] { return l->currentSong() == "song.mp3"; }));

    // 1500 bytes: only the first 1024 are read, so the name is cut to 1000 characters.
    sendDatagram(dir / "sock", "SendMediaSyncStopPacket/" + std::string(1476, 'n'));
    sent = sender.waitFor(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].msg.Command, "Stop");
    EXPECT_EQ(sent[2].msg.Hash, kBHash);

    sendDatagram(dir / "sock", "Nonsense");
    EXPECT_TRUE(eventually([&] { return cap->contains("WARN Error parsing multisync message: msg=Nonsense "); }));
}

TEST_F(FppListenerTest, ReplacingThePathNeverFollowsALink) {
    SKIP_WITHOUT_LOCAL_DATAGRAMS();
    // A directory tree at the path is removed whole; links inside it are removed, not followed.
    testing::TempDir outside;
    std::ofstream(outside / "precious") << "keep";
    std::filesystem::create_directories(dir / "sock" / "sub");
    std::ofstream(dir / "sock" / "sub" / "f") << "x";
    std::filesystem::create_directory_symlink(outside.path(), dir / "sock" / "sub" / "link");
    auto l = make();
    EXPECT_TRUE(l->bound());
    EXPECT_TRUE(std::filesystem::is_socket(dir / "sock"));
    EXPECT_TRUE(std::filesystem::exists(outside / "precious"));

    // A link at the path itself is removed; what it points to stays.
    auto l2path = dir / "sock2";
    std::filesystem::create_directory_symlink(outside.path(), l2path);
    auto l2 = UnixSocketListener::NewUnixSocketListener(deps(), l2path);
    EXPECT_TRUE(l2->bound());
    EXPECT_TRUE(std::filesystem::exists(outside / "precious"));
    EXPECT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(l2path)));
    EXPECT_EQ(cap->count("Failed to"), 0u);
}

TEST_F(FppListenerTest, BindFailureIsLoggedAndTheFollowerStillRuns) {
    auto l = UnixSocketListener::NewUnixSocketListener(deps(), dir / "missing" / "sock");
    EXPECT_FALSE(l->bound());
    EXPECT_TRUE(cap->contains("ERROR Failed to listen to unix socket error="));
    media = FakeMedia({{"Carol.mp3", kCarolHash}});
    api.reply("/api/sequence/Carol/meta", 200, R"({"variableHeaders": {"mf": "music/Carol.mp3"}})");
    std::ofstream(dir / "rf.log") << "Queuing winning sequence Old at index 1\n";
    spawnTask(rt.executor(), "fpp", log, l->start(ctx));
    // The follower starts at the file's end: keep writing until it has picked a line up.
    std::vector<testing::SentMessage> sent;
    for (int i = 0; i < 100 && sent.empty(); ++i) {
        std::ofstream(dir / "rf.log", std::ios::app) << "x Queuing winning sequence Carol at index 2\nnot a match\n";
        sent = sender.waitFor(1, 50ms);
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].msg.MsgType, "nxt");
    EXPECT_EQ(sent[0].msg.Hashes, std::vector<std::string>{kCarolHash});
    for (const auto& t : api.targets()) EXPECT_EQ(t, "/api/sequence/Carol/meta");
}

TEST_F(FppListenerTest, PreloadSequenceFromMetadataOrByNameWithoutExtension) {
    auto l = make();
    api.reply("/api/sequence/Carol%20of%20the%20Bells/meta", 200,
              R"({"variableHeaders": {"mf": "C:\\Show\\Carol of the Bells.mp3", "sp": ""}})");
    l->preloadSequence("Carol of the Bells");
    l->preloadSequence("Carol.fseq");  // 404: the catalogue's Carol.mp3 is found by its stem
    l->preloadSequence("Nothing.fseq");
    api.reply("/api/sequence/Broken/meta", 200, "{not json");
    l->preloadSequence("Broken");
    auto sent = sender.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].msg.Hashes, std::vector<std::string>{kCarolHash});
    EXPECT_EQ(sent[1].msg.Hashes, std::vector<std::string>{kCarolHash});
    EXPECT_TRUE(cap->contains("INFO Preloading next song Media File=Carol of the Bells.mp3 "));
    EXPECT_TRUE(cap->contains("INFO Preloading next song Media File=Carol.fseq "));
    EXPECT_EQ(cap->count("DEBUG Received non-OK HTTP status"), 2u);
    EXPECT_TRUE(cap->contains("DEBUG Error parsing JSON response Error="));

    // A body that breaks off is neither a transport failure nor a JSON one, and preloads nothing.
    api.reply("/api/sequence/Cut/meta", 200, R"({"variableHeaders": {"mf": "Carol of the Bells.mp3"}})");
    api.cutShort("/api/sequence/Cut/meta");
    cap->clear();
    l->preloadSequence("Cut");
    EXPECT_TRUE(cap->contains("DEBUG Error reading response body Error=Get \"" + api.baseUrl() + "/api/sequence/Cut/meta\": read body: "))
        << ::testing::PrintToString(cap->lines());
    EXPECT_FALSE(cap->contains("Error making GET request"));
    EXPECT_EQ(sender.sent().size(), 2u);
}

TEST_F(FppListenerTest, PreloadSequenceWithTheApiDown) {
    FppDeps d = deps();
    d.api = FppApiClient("http://127.0.0.1:1", 500ms);
    auto l = UnixSocketListener::NewUnixSocketListener(d, dir / "sock");
    l->preloadSequence("Carol");
    EXPECT_TRUE(cap->contains("DEBUG Error making GET request Error="));
    EXPECT_TRUE(sender.sent().empty());
}

const char* kShowJson = R"({"name": "Main Show",
    "mainPlaylist": [{"type": "both", "enabled": 1, "mediaName": "song.mp3"},
                     {"type": "media", "enabled": "1", "mediaName": "B.mp3"}],
    "leadOut": [{"type": "media", "enabled": 1, "mediaName": "X.mp3"}]})";
const char* kShowTarget = "/api/playlist/Main%20Show?mergeSubs=1";

TEST_F(FppListenerTest, PlaylistUpdateQueuesNextSongsTenSecondsAfterReceipt) {
    auto l = make();
    api.reply(kShowTarget, 200, kShowJson);
    l->handleMultisync("SendPlaylistUpdate/Main Show/mainPlaylist/1", 0);
    ASSERT_TRUE(eventually([&] { return sched.pending() == 1; }));
    sched.advance(9999ms);
    EXPECT_TRUE(sender.sent().empty());
    sched.advance(1ms);
    auto sent = sender.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].optional);
    EXPECT_EQ(sent[0].msg.MsgType, "nxt");
    EXPECT_EQ(sent[0].msg.Hashes, (std::vector<std::string>{kSongHash, kXHash}));
    EXPECT_TRUE(cap->contains("DEBUG Next song found Next song(s)=[song.mp3 X.mp3] "));
    EXPECT_TRUE(cap->contains("INFO Preloading next song Media File=song.mp3 "));

    // Names not in the catalogue keep their place as empty hashes.
    api.reply(kShowTarget, 200, R"({"mainPlaylist": [{"type": "media", "enabled": 1, "mediaName": "a.mp3"},
                                                     {"type": "media", "enabled": 1, "mediaName": "nope.mp3"}]})");
    l->handlePlaylistUpdate("Main Show", "mainPlaylist", 0, clock.now());
    sched.advance(10s);
    sent = sender.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].msg.Hashes, std::vector<std::string>{""});
}

TEST_F(FppListenerTest, PlaylistUpdateFailures) {
    auto l = make();
    struct Case {
        int status;
        std::string body, section, want;
    } cases[] = {
        {500, "", "mainPlaylist", "INFO Failed to get next song from playlist Error=API returned status 500 for playlist 'Main Show' "},
        {200, "{\"mainPlaylist\": [{\"enabled\": true}]}", "mainPlaylist",
         "INFO Failed to get next song from playlist Error=failed to parse JSON for playlist 'Main Show': IntOrString: invalid type for value 'true' "},
        {200, kShowJson, "main", "INFO Failed to get next song from playlist Error=invalid section 'main' "},
        {200, kShowJson, "leadOut", "DEBUG No next songs found "},
    };
    for (const auto& c : cases) {
        cap->clear();
        api.reply(kShowTarget, c.status, c.body);
        l->handlePlaylistUpdate("Main Show", c.section, 0, clock.now());
        EXPECT_EQ(cap->lines(), std::vector<std::string>{c.want});
    }
    api.reply(kShowTarget, 200, kShowJson);
    api.cutShort(kShowTarget);
    cap->clear();
    l->handlePlaylistUpdate("Main Show", "mainPlaylist", 0, clock.now());
    ASSERT_EQ(cap->lines().size(), 1u);
    EXPECT_EQ(cap->lines()[0].rfind("INFO Failed to get next song from playlist Error=failed to read response for playlist "
                                    "'Main Show': Get \"" + api.baseUrl() + "/api/playlist/Main%20Show?mergeSubs=1\": read body: ", 0),
              0u)
        << cap->lines()[0];
    api.stall(2s);
    cap->clear();
    l->handlePlaylistUpdate("Main Show", "mainPlaylist", 0, clock.now());
    EXPECT_EQ(cap->lines(), std::vector<std::string>{
                                "INFO Failed to get next song from playlist Error=failed to fetch playlist 'Main Show': Get \"" +
                                api.baseUrl() + "/api/playlist/Main%20Show?mergeSubs=1\": read: timeout (Client.Timeout exceeded) "});
    EXPECT_EQ(sched.pending(), 0u);
    EXPECT_TRUE(sender.sent().empty());
}

}  // namespace
}  // namespace lumitrove::fpp

namespace lumitrove::fpp {
namespace {

// The start-up entry point, configured only through the environment as the connector runs it.
TEST(InitUnixSocket, UsesTheEnvironmentAndRealTimers) {
    SKIP_WITHOUT_LOCAL_DATAGRAMS();
    testing::TempDir dir;
    testing::FakeFppApi api;
    api.reply("/api/sequence/Carol/meta", 200, R"({"variableHeaders": {"mf": "Carol.mp3"}})");
    testing::setEnv("LUMITROVE_FPP_SOCKET", (dir / "VIREL").string());
    testing::setEnv("LUMITROVE_FPP_API", api.baseUrl());
    testing::setEnv("LUMITROVE_RF_LOG", (dir / "rf.log").string());
    auto cap = std::make_shared<CaptureHandler>();
    FakeSender sender;
    FakeMedia media({{"song.mp3", kSongHash}, {"Carol.mp3", kCarolHash}});
    auto ctx = Context::background();
    {
        Runtime rt(1, 1);
        auto listener = initUnixSocket(rt, Logger(cap), nullptr, sender, media, ctx);
        EXPECT_EQ(listener->socketPath(), dir / "VIREL");
        ASSERT_TRUE(eventually([&] { return std::filesystem::is_socket(dir / "VIREL"); }));
        sendDatagram(dir / "VIREL", "SendMediaSyncPacket/song.mp3/2");
        ASSERT_TRUE(eventually([&] { return listener->currentSong() == "song.mp3"; }));
        std::vector<testing::SentMessage> sent;
        for (int i = 0; i < 100 && sent.size() < 2; ++i) {
            std::ofstream(dir / "rf.log", std::ios::app) << "Queuing requested sequence Carol at index 0\n";
            sent = sender.waitFor(2, 50ms);
        }
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0].msg.MsgType, "pos");
        EXPECT_EQ(sent[1].msg.MsgType, "nxt");
        ctx->cancel();
        // The read task lets go of the listener once cancelled; drop it while the timers' executor runs.
        EXPECT_TRUE(eventually([&] { return listener.use_count() == 1; }));
        listener.reset();
        rt.stop();
    }
    testing::unsetEnv("LUMITROVE_FPP_SOCKET");
    testing::unsetEnv("LUMITROVE_FPP_API");
    testing::unsetEnv("LUMITROVE_RF_LOG");
}

}  // namespace
}  // namespace lumitrove::fpp
