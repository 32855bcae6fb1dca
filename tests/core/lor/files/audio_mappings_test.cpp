#include "internal/core/lor/audio_mappings.hpp"

#include <gtest/gtest.h>

#include "tests/core/lor/files/test_support.hpp"

namespace lumitrove::lor {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(ProblemFileTable, ReportsOncePerFiveMinutesPerPath) {
    ManualClock clock;
    ProblemFileTable table(clock);
    EXPECT_TRUE(table.shouldLogSequenceError("/a"));
    table.markSequenceAsProblematic("/a");
    EXPECT_FALSE(table.shouldLogSequenceError("/a"));
    EXPECT_TRUE(table.shouldLogSequenceError("/b"));
    clock.advance(5min - 1ns);
    EXPECT_FALSE(table.shouldLogSequenceError("/a"));
    clock.advance(1ns);
    EXPECT_TRUE(table.shouldLogSequenceError("/a"));
}

class AudioMappingsTest : public ::testing::Test {
protected:
    std::string seq(std::string_view name, std::string_view attrs) {
        return dir.write("seq/" + std::string(name), "<sequence " + std::string(attrs) + "/>");
    }
    LSSShow showWith(std::vector<std::string> files, std::string cleanup = "") {
        LSSShow show;
        LSSSequence s;
        s.SequenceFiles = std::move(files);
        s.CleanupFile = std::move(cleanup);
        show.Sequences.push_back(s);
        return show;
    }
    AudioMappings run(const LSSShow& show) {
        return getAudioFilesFromSequences(show, (dir.path() / "audio").string(), (dir.path() / "seq").string(),
                                          Logger(cap), problems);
    }
    TempDir dir;
    ManualClock clock;
    ProblemFileTable problems{clock};
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
};

TEST_F(AudioMappingsTest, MapsEntriesUnderTheirOwnText) {
    seq("Carol.loredit", R"(musicFilename="Carol.mp3" totalCentiseconds="18250")");
    const std::string music = testing::onHost("/music/Song.mp3", "C:\\music\\Song.mp3");
    seq("Song.LOREDIT", "musicFilename=\"" + music + "\" totalCentiseconds=\"100\"");
    seq("Lights.loredit", R"(totalCentiseconds="100")");
    const std::string abs = seq("Abs.loredit", R"(musicFilename="a.mp3")");
    seq("readme.txt", R"(musicFilename="x.mp3")");

    const auto m = run(showWith({"Carol.loredit", "Lights.loredit", abs, "readme.txt"}, "Song.LOREDIT"));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at("Carol.loredit"), (SequenceInfo{(dir.path() / "audio" / "Carol.mp3").string(), 182.5, "Carol.mp3"}));
    EXPECT_EQ(m.at("Song.LOREDIT").AudioFile, music);  // the suffix test ignores case
    EXPECT_EQ(m.at(abs).DurationSecs, 0.0);                          // absolute entries keep their text
    EXPECT_TRUE(cap->contains("DEBUG No music filename found in sequence sequence=Lights.loredit "));
    EXPECT_TRUE(cap->contains("DEBUG Mapped sequence to audio with duration sequence=Carol.loredit audio=" +
                              m.at("Carol.loredit").AudioFile +
                              " musicFilename=Carol.mp3 durationSecs=182.5 durationMinutes=3.0416666666666665 "));
}

TEST_F(AudioMappingsTest, BrokenFileWarnsOncePerFiveMinutes) {
    dir.write("seq/Broken.loredit", "<sequence");
    const std::string resolved = (dir.path() / "seq" / "Broken.loredit").string();
    const LSSShow show = showWith({"Broken.loredit", "Missing.loredit"});
    EXPECT_TRUE(run(show).empty());
    EXPECT_EQ(cap->count("WARN Failed to parse sequence file file=" + resolved + " error=failed to parse XML: "), 1u);
    EXPECT_EQ(cap->count("WARN Failed to parse sequence file"), 2u);
    clock.advance(4min);
    run(show);
    EXPECT_EQ(cap->count("WARN Failed to parse sequence file"), 2u);
    clock.advance(1min);
    run(show);
    EXPECT_EQ(cap->count("WARN Failed to parse sequence file"), 4u);
}

}  // namespace
}  // namespace lumitrove::lor
