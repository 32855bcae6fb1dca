#include "internal/core/lor/show_catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/core/lor/files/test_support.hpp"

namespace lumitrove::lor {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

LORPaths fixturePaths() {
    const auto root = testing::fixtureRoot();
    return LORPaths{(root / "common").string(), (root / "audio").string(), (root / "sequences").string()};
}

std::vector<std::string> infoLines(const CaptureHandler& cap) {
    std::vector<std::string> out;
    for (const auto& l : cap.lines())
        if (l.rfind("INFO ", 0) == 0) out.push_back(l);
    return out;
}

TEST(ShowCatalogue, SampleInstallationSummary) {
    auto cap = std::make_shared<CaptureHandler>();
    ShowCatalogue cat(fixturePaths(), 500, Logger(cap), nullptr);
    ASSERT_FALSE(cat.loadShowSchedule());
    ASSERT_FALSE(cat.parseShowFiles());

    const auto t = cat.snapshot();
    EXPECT_EQ(t->activeShows.size(), 2u);  // notes.txt is not a show file
    const std::string holiday = (testing::fixtureRoot() / "sequences" / "Holiday.lss").string();
    EXPECT_EQ(t->resolvedShowPaths.at(holiday), "Holiday");
    EXPECT_EQ(t->audioMappings.size(), 3u);
    EXPECT_EQ(cat.findAudioMapping("Bells.loredit")->AudioFile,
              (testing::fixtureRoot() / "audio" / "Bells.wav").string());

    cap->clear();
    cat.printShowSummary();
    const auto summary = infoLines(*cap);
    cat.clearShowsAndMappings();
    EXPECT_TRUE(cat.snapshot()->activeShows.empty());
    EXPECT_TRUE(cat.snapshot()->audioMappings.empty());
    EXPECT_TRUE(cat.snapshot()->showSchedule);
    const std::string quiet = (testing::fixtureRoot() / "sequences" / "QuietNight.lss").string();
    EXPECT_THAT(summary,
                ElementsAre("INFO ==================== LOR SHOW SUMMARY ==================== ",
                            "INFO 📁 SHOW: Holiday ",
                            "INFO    📄 LSS File: " + holiday + " ",
                            "INFO    ├── 📁 Startup ",
                            "INFO    │   └── 🎵 Intro.loredit [⏱️ 00:00] → 🎶 Intro.wav (15.0s) ",
                            "INFO    └── 📁 Main Show (Looping) ",
                            "INFO        ├── 🎵 Carol.loredit [⏱️ 00:00] → 🎶 Carol.wav (182.5s) ",
                            "INFO        ├── 🎵 Bells.loredit [⏱️ 03:15] → 🎶 Bells.wav (140.0s) ",
                            "INFO        └── 📝 Finale.loredit [⏱️ 12:00] (ends section) ",
                            "INFO  ",
                            "INFO 📁 SHOW: Quiet Night ",
                            "INFO    📄 LSS File: " + quiet + " ",
                            "INFO    └── 📁 Startup ",
                            "INFO        └── 📝 Twinkle.loredit [⏱️ 00:00] ",
                            "INFO  ",
                            "INFO 🎶 AUDIO MAPPINGS SUMMARY: ",
                            "INFO    ├── Bells.loredit → Bells.wav (140.0s) ",
                            "INFO    ├── Carol.loredit → Carol.wav (182.5s) ",
                            "INFO    └── Intro.loredit → Intro.wav (15.0s) ",
                            "INFO ========================================================= "));
}

TEST(ShowCatalogue, SummaryWithoutShows) {
    auto cap = std::make_shared<CaptureHandler>();
    ShowCatalogue cat(fixturePaths(), 500, Logger(cap), nullptr);
    cat.printShowSummary();
    EXPECT_THAT(infoLines(*cap), ElementsAre("INFO ==================== LOR SHOW SUMMARY ==================== ",
                                             "INFO No shows loaded "));
}

TEST(ShowCatalogue, SummaryOfSectionsAndCleanupLines) {
    auto cap = std::make_shared<CaptureHandler>();
    ShowCatalogue cat(fixturePaths(), 500, Logger(cap), nullptr);
    LSSShow show;
    show.Filepath = "/x/s.lss";
    LSSSequence a;  // maps one file, with a cleanup: a "Main Show" of its own
    a.SequenceFiles = {"A.loredit"};
    a.TimeConstraints = {"PT0S"};
    a.CleanupFile = "C.loredit";
    a.Duration = "PT4M";
    LSSSequence b;  // unmapped with constraint: ends the run, alone
    b.SequenceFiles = {"B.loredit"};
    b.TimeConstraints = {"PT1M"};
    b.CleanupFile = "A.loredit";
    b.Duration = "PT0S";
    show.Sequences = {a, b};
    cat.storeShow("S", "/x/s.lss", std::make_shared<const LSSShow>(show),
                  {{"A.loredit", SequenceInfo{"/audio/a.mp3", 12.25, "a.mp3"}}});
    cap->clear();
    cat.printShowSummary();
    const auto lines = infoLines(*cap);
    ASSERT_GE(lines.size(), 9u);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.begin() + 9),
                ElementsAre("INFO    ├── 📁 Main Show ",
                            "INFO    │   ├── 🎵 A.loredit [⏱️ 00:00] → 🎶 a.mp3 (12.2s) ",
                            "INFO    │   └── 📝 C.loredit [⏱️ 04:00] (ends section) ",
                            "INFO    └── 📁 Shutdown ",
                            "INFO        ├── 📝 B.loredit [⏱️ 01:00] ",
                            "INFO        └── 🎵 A.loredit → 🎶 a.mp3 (12.2s) "));
}

TEST(SectionGrouping, Cases) {
    auto seq = [](std::vector<std::string> files, bool constraint = false, std::string cleanup = "") {
        LSSSequence s;
        s.SequenceFiles = std::move(files);
        if (constraint) s.TimeConstraints = {"PT0S"};
        s.CleanupFile = std::move(cleanup);
        return s;
    };
    AudioMappings m;
    for (const char* f : {"m1", "m2", "m3", "m4", "m5", "m6", "m7"}) m[f] = SequenceInfo{};
    struct Case {
        const char* name;
        std::vector<LSSSequence> seqs;
        std::vector<std::string> want;  // "Name/Index/size"
    };
    const Case cases[] = {
        {"one entry mapping two files", {seq({"m1", "m2"})}, {"Main Show/0/1"}},
        {"1,3,0,1 mapped", {seq({"m1"}), seq({"m2", "m3", "m4"}), seq({"u1"}), seq({"m5"})},
         {"Startup/0/1", "Main Show/1/3"}},
        {"each maps one", {seq({"m1"}), seq({"m2"}), seq({"m3"})}, {"Startup/0/1", "Shutdown/1/1", "Main Show/2/1"}},
        {"second multi-file entry starts a new run", {seq({"m1", "m2"}), seq({"m3", "m4"})},
         {"Main Show/0/1", "Main Show/1/1"}},
        {"unmapped entry with constraint ends a run", {seq({"m1", "m2"}), seq({"m3"}), seq({"u1"}, true), seq({"m4"})},
         {"Main Show/0/2", "Shutdown/1/1", "Main Show/2/1"}},
        {"one mapped file with cleanup opens a run", {seq({"m1"}, false, "c"), seq({"u1"})}, {"Main Show/0/2"}},
        {"non-candidates take no part", {seq({"G"}), seq({"Group"}), seq({})}, {}},
        {"positions past 4", {seq({"u1"}), seq({"u2"}), seq({"u3"}), seq({"u4"}), seq({"u5"}), seq({"u6"}), seq({"u7"})},
         {"Startup/0/1", "Shutdown/1/1", "Main Show/2/1", "Background/3/1", "Interactive/4/1", "Section 6/5/1",
          "Section 7/6/1"}},
    };
    for (const auto& c : cases) {
        LSSShow show;
        show.Sequences = c.seqs;
        std::vector<std::string> got;
        for (const auto& s : groupSequencesBySections(show, m))
            got.push_back(s.Name + "/" + std::to_string(s.Index) + "/" + std::to_string(s.Sequences.size()));
        EXPECT_EQ(got, c.want) << c.name;
    }
}

class CatalogueFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("seq/Song.loredit", R"(<sequence musicFilename="Song.mp3" totalCentiseconds="1000"/>)");
        dir.write("seq/A.lss", "(1,(0,1,0,0,0,(Song.loredit),T,F,F,(PT0S),PT0S))");
        dir.write("common/B.lss", "(1,(0,1,0,0,0,(Song.loredit),T,F,F,(PT0S),PT0S))");
    }
    ShowCatalogue make(std::string nonAudio) {
        return ShowCatalogue(LORPaths{dir.file("common"), dir.file("audio"), std::move(nonAudio)}, 500, Logger(cap),
                             nullptr);
    }
    void schedule(std::string_view json) { dir.write("common/ShowScheduleSettings.json", json); }
    TempDir dir;
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
};

TEST_F(CatalogueFiles, ScheduleErrors) {
    auto cat = make(dir.file("seq"));
    EXPECT_EQ(cat.parseShowFiles()->message(), "show schedule not loaded");
    EXPECT_EQ(cat.loadShowSchedule()->message(),
              "ShowScheduleSettings.json not found at " + dir.file("common/ShowScheduleSettings.json"));
    schedule(R"({"Shows":[{"Name":"A","Filepath":"A.lss"}]})");
    ASSERT_FALSE(cat.loadShowSchedule());
    schedule(R"({"Shows":[{"Name":7}]})");
    const auto err = cat.loadShowSchedule();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message().rfind("failed to parse show schedule: failed to parse JSON: ", 0), 0u);
    // The previous schedule stays in place.
    EXPECT_EQ(cat.snapshot()->showSchedule->Shows.at(0).Name, "A");

    // A name that is there but cannot be read is not "not found": the reader names the problem. A
    // folder fails on every host; a link to itself fails for every account, root included, where
    // the host lets us make one (Windows asks for a privilege).
    const std::string name = dir.file("common/ShowScheduleSettings.json");
    auto expectUnreadable = [&](const char* what) {
        const auto err = cat.loadShowSchedule();
        ASSERT_TRUE(err) << what;
        EXPECT_EQ(err->message().rfind("failed to parse show schedule: ", 0), 0u) << what << ": " << err->message();
        EXPECT_EQ(cat.snapshot()->showSchedule->Shows.at(0).Name, "A") << what;
    };
    std::filesystem::remove(name);
    std::filesystem::create_directory(name);
    expectUnreadable("folder");
    std::filesystem::remove(name);
    std::error_code linkErr;
    std::filesystem::create_symlink("ShowScheduleSettings.json", name, linkErr);
    if (!linkErr) expectUnreadable("link to itself");
}

TEST_F(CatalogueFiles, ResolvesLoadsAndSkips) {
    schedule(R"({"Shows":[
        {"Name":"A","Filepath":"A.lss","IsActive":false},
        {"Name":"Gone","Filepath":"Gone.LSS"},
        {"Name":"A","Filepath":")" + testing::jsonEscaped(dir.file("seq/A.lss")) + R"("},
        {"Name":"Doc","Filepath":"readme.md"}]})");
    auto cat = make(dir.file("seq"));
    ASSERT_FALSE(cat.loadShowSchedule());
    ASSERT_FALSE(cat.parseShowFiles());
    const auto t = cat.snapshot();
    EXPECT_EQ(t->activeShows.size(), 1u);
    EXPECT_EQ(t->resolvedShowPaths.size(), 1u);  // both "A" entries resolve to the same file
    EXPECT_EQ(t->audioMappings.at("Song.loredit").DurationSecs, 10.0);
    EXPECT_TRUE(cap->contains("WARN Failed to parse LSS file file=" + dir.file("seq/Gone.LSS") +
                              " error=failed to stat file: "));
    EXPECT_TRUE(cap->contains("DEBUG Using absolute LSS path as-is path=" + dir.file("seq/A.lss") + " "));
    EXPECT_TRUE(cap->contains("DEBUG Parsed LOR show name=A sequences=1 audioMappings=1 "));
}

TEST_F(CatalogueFiles, RelativePathFallsBackToCommonData) {
    schedule(R"({"Shows":[{"Name":"B","Filepath":"B.lss"}]})");
    auto cat = make("");
    ASSERT_FALSE(cat.loadShowSchedule());
    ASSERT_FALSE(cat.parseShowFiles());
    EXPECT_TRUE(cat.findShow("B"));
    EXPECT_TRUE(cap->contains("DEBUG Resolved relative LSS path using CommonDataPath fallback original=B.lss resolved=" +
                              dir.file("common/B.lss") + " "));
}

TEST_F(CatalogueFiles, ReadersSeeWholeSnapshotsDuringReloads) {
    schedule(R"({"Shows":[{"Name":"A","Filepath":"A.lss"},{"Name":"B","Filepath":")" + testing::jsonEscaped(dir.file("common/B.lss")) +
             R"("}]})");
    auto cat = make(dir.file("seq"));
    ASSERT_FALSE(cat.loadShowSchedule());
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const auto t = cat.snapshot();
            // A published catalogue either has no shows yet or both with their paths and mapping.
            if (!t->activeShows.empty() &&
                (t->activeShows.size() != 2 || t->resolvedShowPaths.size() != 2 || t->audioMappings.size() != 1))
                ++torn;
        }
    });
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(cat.parseShowFiles());
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

// Show folders and files named outside ASCII (UTF-8 in LOR's files and the registry) are found on
// every host; Windows would read narrow names in its ANSI code page.
TEST(CatalogueFilesNamedOutsideAscii, LoadsScheduleShowAndSequence) {
    TempDir dir;
    const std::string show = "Noël – Überraschung.lss";
    dir.write("Shows – Noël/common/ShowScheduleSettings.json",
              R"({"Shows":[{"Name":"Noël","Filepath":")" + show + R"("}]})");
    dir.write("Shows – Noël/seq/" + show, "(1,(0,1,0,0,0,(Grüße.loredit),T,F,F,(PT0S),PT0S))");
    dir.write("Shows – Noël/seq/Grüße.loredit", R"(<sequence musicFilename="Grüße.mp3" totalCentiseconds="1000"/>)");
    auto cap = std::make_shared<CaptureHandler>();
    ShowCatalogue cat(LORPaths{dir.file("Shows – Noël/common"), dir.file("Shows – Noël/audio"),
                               dir.file("Shows – Noël/seq")},
                      500, Logger(cap), nullptr);
    ASSERT_FALSE(cat.loadShowSchedule());
    ASSERT_FALSE(cat.parseShowFiles());
    const auto t = cat.snapshot();
    EXPECT_EQ(t->resolvedShowPaths.at(dir.file("Shows – Noël/seq/" + show)), "Noël");
    EXPECT_EQ(t->audioMappings.at("Grüße.loredit").AudioFile, dir.file("Shows – Noël/audio/Grüße.mp3"));
    EXPECT_EQ(t->audioMappings.at("Grüße.loredit").DurationSecs, 10.0);
}

}  // namespace
}  // namespace lumitrove::lor
