// File watching on a real temporary LOR installation: the platform's watcher delivers the events,
// a manual scheduler drives the debounce, and the reload tasks run on a small pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/cloud/codec.hpp"
#include "internal/core/lor/file_watching.hpp"
#include "tests/support/lor_bridge_fakes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace lumitrove;
using namespace lumitrove::lor;
using lumitrove::testing::FakeSender;
using lumitrove::testing::sequenceXml;
using lumitrove::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// Show "Christmas" plays A (0-180 s) and sub/D (from 180 s); the hasher names a file by its stem.
struct Watched {
    TempDir dir;
    Runtime rt{1, 2};
    ManualScheduler sched;
    FakeSender sender;
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    std::shared_ptr<LORFileWatcher> watcher;
    std::unique_ptr<LORIntegration> lor;

    // typed turns each configured root into the form a user or the registry may give it.
    using RootForm = std::string (*)(const fs::path&);
    static std::string asIs(const fs::path& p) { return p.string(); }
    explicit Watched(bool withSequenceFolder = true, RootForm typed = asIs) {
        fs::create_directories(dir / "common");
        fs::create_directories(dir / "sequences/sub");
        fs::create_directories(dir / "audio");
        write(dir / "common/ShowScheduleSettings.json",
              R"({"Shows":[{"Id":"1","IsActive":true,"Name":"Christmas","Filepath":"Christmas.lss"}]})");
        write(dir / "sequences/Christmas.lss", "(1,(0,1,0,0,0,(A.loredit,sub/D.loredit),T,F,F,(PT0S,PT3M),PT10M))");
        write(dir / "sequences/A.loredit", sequenceXml("A.wav", 18000));
        write(dir / "sequences/sub/D.loredit", sequenceXml("D.wav", 6000));
        for (const char* n : {"A", "D"}) write(dir / "audio" / (std::string(n) + ".wav"), n);

        watcher = std::make_shared<LORFileWatcher>(sched, rt.blocking().get_executor());
        LORDeps d = lumitrove::testing::fakeLorDeps(rt, sched, Logger(cap), sender);
        d.startFileWatching = [w = watcher](LORIntegration& lor) { return w->startFileWatching(lor); };
        d.stopFileWatching = [w = watcher] { w->stopFileWatching(); };
        LORPaths p{typed(dir / "common"), typed(dir / "audio"), withSequenceFolder ? typed(dir / "sequences") : ""};
        lor = std::make_unique<LORIntegration>(LORConfig{}, p, std::move(d));
        EXPECT_FALSE(lor->Start()) << ::testing::PrintToString(cap->lines());
    }
    ~Watched() { lor->Stop(); }

    // The host's form of a path below the installation, as the bridge logs and keys it.
    std::string path(const std::string& rel) const { return (dir / rel).make_preferred().string(); }

    // Waits (bounded, in real time) for a log line; the events and reload tasks are real threads.
    bool await(const std::string& fragment, size_t count = 1, std::chrono::milliseconds deadline = 5s) {
        for (auto end = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < end;) {
            if (cap->count(fragment) >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    size_t eventCount(const std::string& path) const {
        size_t n = 0;
        for (const auto& l : cap->lines())
            if (l.rfind("DEBUG File system event ", 0) == 0 && l.find(" file=" + path + " ") != std::string::npos) ++n;
        return n;
    }
    // Makes a change and waits until the watchers handed over its events, and a little more for
    // the stragglers of the same write, so that time can then be moved on.
    template <class Fn>
    void change(const std::string& path, Fn fn) {
        const size_t before = eventCount(path);
        fn();
        for (auto end = std::chrono::steady_clock::now() + 5s;
             eventCount(path) == before && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        ASSERT_GT(eventCount(path), before) << ::testing::PrintToString(cap->lines());
        std::this_thread::sleep_for(30ms);
    }
    void changeFile(const std::string& path, const std::string& text) {
        change(path, [&] { write(path, text); });
    }
    // Lets the debounce settle on the manual clock.
    void settle() {
        for (int i = 0; i < 60; ++i) sched.advance(10ms);
    }
    std::string cachedHash(const std::string& path) {
        auto e = lor->mediaCache().getCacheEntry(path);
        return e ? e->Hash : "";
    }
    void playAt(int seconds) {
        TimecodeEvent tc;
        tc.Minutes = static_cast<uint8_t>(seconds / 60);
        tc.Seconds = static_cast<uint8_t>(seconds % 60);
        tc.Type = 3;
        lor->handleTimecodeEvent(tc);
    }
};

}  // namespace

TEST(LorFileWatching, WatchesEveryRootAndStopEndsEveryLoop) {
    for (bool withSequenceFolder : {true, false}) {
        auto w = std::make_unique<Watched>(withSequenceFolder);
        const size_t roots = withSequenceFolder ? 3 : 2;
        EXPECT_TRUE(w->cap->contains("DEBUG Started file watching for LOR directories pathCount=" +
                                     std::to_string(roots) + " "));
        EXPECT_TRUE(w->cap->contains("DEBUG Added directory to watcher path=" + w->path("audio") + " "));
        EXPECT_EQ(w->cap->contains("DEBUG Added directory to watcher path=" + w->path("sequences/sub") + " "),
                  withSequenceFolder);
        ASSERT_TRUE(w->await("DEBUG Started file watcher loop", roots));
        auto cap = w->cap;
        w->lor->Stop();
        EXPECT_EQ(cap->count("DEBUG File watcher loop stopping"), roots);
        EXPECT_EQ(w->lor->waitGroup().count(), 0);
        EXPECT_EQ(w->watcher->watcherCount(), 0u);
        w.reset();
    }
}

TEST(LorFileWatching, MissingRootIsSkippedAndTheOthersAreWatched) {
    Watched w;
    auto lonely = std::make_shared<LORFileWatcher>(w.sched, w.rt.blocking().get_executor());
    // A folder that was never there: on Windows a folder still watched by w cannot vanish at once.
    const std::string missing = w.path("no-audio");
    auto err = lonely->addDirectoryWatcher(missing);
    EXPECT_TRUE(err);  // not started: nothing to attach the watcher to
    // A fresh integration whose audio folder is missing still starts, with two watchers.
    LORDeps d;
    d.runtime = &w.rt;
    d.scheduler = &w.sched;
    auto cap = std::make_shared<CaptureHandler>();
    d.log = Logger(cap);
    d.sender = &w.sender;
    d.hasher = [](const std::string&) { return std::string(); };
    d.startFileWatching = [lonely](LORIntegration& lor) { return lonely->startFileWatching(lor); };
    d.stopFileWatching = [lonely] { lonely->stopFileWatching(); };
    LORIntegration lor(LORConfig{}, LORPaths{w.path("common"), missing, w.path("sequences")}, std::move(d));
    EXPECT_FALSE(lor.Start());
    EXPECT_TRUE(cap->contains("WARN Failed to watch directory path=" + missing +
                              " error=directory does not exist: " + missing + " "))
        << ::testing::PrintToString(cap->lines());
    EXPECT_TRUE(cap->contains("DEBUG Started file watching for LOR directories pathCount=2 "));
    EXPECT_TRUE(cap->contains("INFO LOR integration started successfully"));
    lor.Stop();
}

TEST(LorFileWatching, ThreeQuickSavesGiveOneReparseAfterTheQuietTime) {
    Watched w;
    const std::string seq = w.path("sequences/A.loredit");
    for (int i = 0; i < 3; ++i) {
        w.changeFile(seq, sequenceXml("A.wav", 18000 + i));
        if (i < 2) w.sched.advance(40ms);
    }
    const std::string changed = "INFO LOREdit sequence file changed file=" + seq + " ";
    for (int i = 0; i < 24; ++i) w.sched.advance(10ms);  // 240 ms after the last save
    EXPECT_EQ(w.cap->count(changed), 0u);
    for (int i = 0; i < 26; ++i) w.sched.advance(10ms);  // 500 ms after it
    EXPECT_EQ(w.cap->count(changed), 1u);
    ASSERT_TRUE(w.await("DEBUG Updated sequence audio mapping sequence=" + seq));
    w.settle();
    EXPECT_EQ(w.cap->count(changed), 1u);
    EXPECT_DOUBLE_EQ(w.lor->catalogue().findAudioMapping("A.loredit")->DurationSecs, 180.02);
}

TEST(LorFileWatching, EditedSequenceChangesTheReportedSong) {
    Watched w;
    w.changeFile(w.path("audio/A2.wav"), "new song");
    w.changeFile(w.path("sequences/A.loredit"), sequenceXml("A2.wav", 18000));
    w.settle();
    ASSERT_TRUE(w.await("DEBUG Updated sequence audio mapping"));
    EXPECT_EQ(w.cachedHash(w.path("audio/A2.wav")), "hash-A2");

    LORPlayerStatus s;
    s.PlayerMode = "show";
    s.ActiveShow = LORActiveShow{"Christmas", ""};
    w.lor->handleShowStateTransition(s);
    w.playAt(10);
    auto msgs = w.sender.take();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].Command, "start");
    EXPECT_EQ(msgs[0].Hash, "hash-A2");
}

TEST(LorFileWatching, SequenceNamedWithFoldersUpdatesItsOwnEntry) {
    Watched w;
    const std::string seq = w.path("sequences/sub/D.loredit");
    w.changeFile(seq, sequenceXml("A.wav", 4200));
    w.settle();
    ASSERT_TRUE(w.await("DEBUG Updated sequence audio mapping sequence=" + seq));
    auto m = w.lor->catalogue().findAudioMapping("sub/D.loredit");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->AudioFile, w.path("audio/A.wav"));
    EXPECT_DOUBLE_EQ(m->DurationSecs, 42);
    EXPECT_FALSE(w.lor->catalogue().findAudioMapping("D.loredit"));

    // A sequence no show names is kept under its base name.
    const std::string loose = w.path("sequences/sub/Loose.loredit");
    w.changeFile(loose, sequenceXml("D.wav", 100));
    w.settle();
    ASSERT_TRUE(w.await("DEBUG Updated sequence audio mapping sequence=" + loose));
    EXPECT_TRUE(w.lor->catalogue().findAudioMapping("Loose.loredit"));
}

TEST(LorFileWatching, BrokenSequenceIsLoggedAndTheNextSaveRepairsIt) {
    Watched w;
    const std::string seq = w.path("sequences/A.loredit");
    w.changeFile(seq, "<?xml version=\"1.0\"?><sequence musicFilename=\"A2.wav\"");  // caught half-written
    w.settle();
    ASSERT_TRUE(w.await("ERROR Failed to re-parse LOREdit file file=" + seq));
    EXPECT_EQ(w.lor->catalogue().findAudioMapping("A.loredit")->AudioFile, w.path("audio/A.wav"));
    w.changeFile(seq, sequenceXml("A2.wav", 100));
    w.settle();
    ASSERT_TRUE(w.await("DEBUG Updated sequence audio mapping sequence=" + seq));
    EXPECT_EQ(w.lor->catalogue().findAudioMapping("A.loredit")->AudioFile, w.path("audio/A2.wav"));
}

TEST(LorFileWatching, NewAudioFileIsCachedAndDeletingItRemovesIt) {
    Watched w;
    const std::string song = w.path("audio/New.mp3");
    w.changeFile(song, "fresh");
    w.settle();
    ASSERT_TRUE(w.await("DEBUG Added file to cache file=" + song));
    EXPECT_EQ(w.cachedHash(song), "hash-New");
    EXPECT_EQ(w.lor->FindFileByHash("hash-New"), song);

    w.change(song, [&] { fs::remove(song); });
    w.settle();
    ASSERT_TRUE(w.await("DEBUG Audio file removed file=" + song));
    EXPECT_EQ(w.cachedHash(song), "");
}

TEST(LorFileWatching, RemoveAndWriteInOneWindowEachKeepTheirKind) {
    Watched w;
    const std::string gone = w.path("audio/A.wav");
    const std::string added = w.path("audio/E.wav");
    ASSERT_EQ(w.cachedHash(gone), "hash-A");
    w.change(gone, [&] { fs::remove(gone); });
    w.changeFile(added, "e");
    w.settle();
    ASSERT_TRUE(w.await("DEBUG Added file to cache file=" + added));
    EXPECT_TRUE(w.cap->contains("DEBUG Audio file removed file=" + gone + " "));
    EXPECT_EQ(w.cachedHash(gone), "");
    EXPECT_EQ(w.cachedHash(added), "hash-E");
}

TEST(LorFileWatching, ScheduleFileInAnyCaseAndFolderReloadsTheSchedule) {
    struct Case {
        const char* file;
    };
    for (Case c : {Case{"common/ShowScheduleSettings.json"}, Case{"audio/SHOWSCHEDULESETTINGS.JSON"},
                   Case{"sequences/sub/showschedulesettings.json"}}) {
        Watched w;
        write(w.dir / "sequences/Easter.lss", "(1,(0,1,0,0,0,(A.loredit),T,F,F,(PT0S),PT10M))");
        const std::string trigger = w.path(c.file);
        if (trigger == w.path("common/ShowScheduleSettings.json")) {
            w.changeFile(trigger, R"({"Shows":[{"Id":"1","IsActive":true,"Name":"Christmas","Filepath":"Christmas.lss"},)"
                                  R"({"Id":"2","IsActive":false,"Name":"Easter","Filepath":"Easter.lss"}]})");
        } else {
            write(w.dir / "common/ShowScheduleSettings.json",
                  R"({"Shows":[{"Id":"1","IsActive":true,"Name":"Christmas","Filepath":"Christmas.lss"},)"
                  R"({"Id":"2","IsActive":false,"Name":"Easter","Filepath":"Easter.lss"}]})");
            w.changeFile(trigger, "{}");
        }
        w.settle();
        ASSERT_TRUE(w.await("INFO Successfully reloaded LOR configuration after schedule change")) << c.file;
        EXPECT_TRUE(w.cap->contains("INFO Show schedule file changed, reloading file=" + trigger + " ")) << c.file;
        EXPECT_TRUE(w.lor->catalogue().findShow("Easter")) << c.file;
        EXPECT_EQ(w.lor->catalogue().snapshot()->resolvedShowPaths.count(w.path("sequences/Easter.lss")), 1u)
            << c.file;
    }
}

TEST(LorFileWatching, ShowFileChangesReloadTheirShowOnly) {
    Watched w;
    const std::string show = w.path("sequences/Christmas.lss");
    w.changeFile(show, "(1,(0,1,0,0,0,(A.loredit),T,F,F,(PT0S),PT10M),(0,1,0,0,0,(sub/D.loredit),T,F,F,(PT5M),PT10M))");
    const std::string other = w.path("sequences/Other.lss");
    w.changeFile(other, "(1,(0,1,0,0,0,(A.loredit),T,F,F,(PT0S),PT10M))");
    w.settle();
    ASSERT_TRUE(w.await("INFO Updated LSS show name=Christmas sequences=2 "));
    ASSERT_TRUE(w.await("WARN Could not identify show for LSS file file=" + other + " "));
    EXPECT_EQ(w.lor->catalogue().findShow("Christmas")->Sequences.size(), 2u);
    EXPECT_FALSE(w.lor->catalogue().findShow("Other"));
}

// However a root is written, its events carry the normalised names the catalogue and the cache
// are keyed by.
TEST(LorFileWatching, RootsAsTypedStillFindTheirShowsAndSongs) {
    struct Case {
        const char* form;
        Watched::RootForm typed;
    };
    for (Case c : {Case{"trailing separator", [](const fs::path& p) { return p.string() + "/"; }},
                   Case{"dot element", [](const fs::path& p) { return p.string() + "/."; }},
                   Case{"doubled separator", [](const fs::path& p) { return p.string() + "//"; }},
                   Case{"'/' separators", [](const fs::path& p) { return p.generic_string(); }}}) {
        Watched w(true, c.typed);
        const std::string show = w.path("sequences/Christmas.lss");
        w.changeFile(show, "(1,(0,1,0,0,0,(A.loredit),T,F,F,(PT0S),PT10M),(0,1,0,0,0,(sub/D.loredit),T,F,F,(PT5M),PT10M))");
        const std::string song = w.path("audio/A.wav");
        w.change(song, [&] { fs::remove(song); });
        w.settle();
        ASSERT_TRUE(w.await("INFO Updated LSS show name=Christmas sequences=2 ")) << c.form;
        ASSERT_TRUE(w.await("DEBUG Audio file removed file=" + song + " ")) << c.form;
        EXPECT_EQ(w.cachedHash(song), "") << c.form;
    }
}

TEST(LorFileWatching, OtherFilesAreIgnored) {
    Watched w;
    const std::string notes = w.path("sequences/notes.txt");
    w.changeFile(notes, "remember the lights");
    w.settle();
    EXPECT_TRUE(w.cap->contains("DEBUG Ignoring file change for unsupported type file=" + notes + " "));
}

TEST(LorFileWatching, BurstOfThousandsOfEventsLeavesNothingStale) {
    Watched w;
    // Files that appear and vanish within the quiet time, on a watched folder.
    for (int i = 0; i < 2000; ++i) write(w.dir / "sequences/sub" / ("f" + std::to_string(i) + ".txt"), "x");
    for (int i = 0; i < 2000; ++i) fs::remove(w.dir / "sequences/sub" / ("f" + std::to_string(i) + ".txt"));
    ASSERT_TRUE(w.await("file=" + w.path("sequences/sub/f1999.txt"), 2));
    w.settle();
    w.changeFile(w.path("sequences/A.loredit"), sequenceXml("D.wav", 500));
    w.settle();
    ASSERT_TRUE(w.await("DEBUG Updated sequence audio mapping sequence=" + w.path("sequences/A.loredit")));
    EXPECT_EQ(w.lor->catalogue().findAudioMapping("A.loredit")->AudioFile, w.path("audio/D.wav"));
    EXPECT_FALSE(w.cap->contains("PANIC"));
}
