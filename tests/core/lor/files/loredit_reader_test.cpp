#include "internal/core/lor/loredit_reader.hpp"

#include <gtest/gtest.h>

#include "internal/core/lor/html_entities.hpp"
#include "tests/core/lor/files/test_support.hpp"

namespace lumitrove::lor {
namespace {

using testing::TempDir;

std::string seqDoc(std::string_view attrs, std::string_view body = "") {
    return "<?xml version=\"1.0\"?>\n<sequence " + std::string(attrs) + ">" + std::string(body) + "</sequence>";
}

TEST(LOREditReader, FixtureRecordAndChildren) {
    auto cap = std::make_shared<CaptureHandler>();
    const auto path = (testing::fixtureRoot() / "sequences" / "Carol.loredit").string();
    auto seq = parseLOREditFile(path, std::nullopt, Logger(cap));
    ASSERT_TRUE(seq.ok()) << seq.error().message();
    EXPECT_EQ(seq->MusicFilename, "Carol.wav");
    EXPECT_EQ(seq->TotalCentiseconds, 18250);
    EXPECT_EQ(seq->SaveFileVersion, "14");
    ASSERT_TRUE(seq->PreviewClass);
    ASSERT_EQ(seq->PreviewClass->PropClasses.size(), 1u);
    EXPECT_EQ(seq->PreviewClass->PropClasses[0].Shape.Points.size(), 2u);
    EXPECT_EQ(seq->PreviewClass->PropClasses[0].Shape.Points[1].X, "10");
    ASSERT_TRUE(seq->SequenceProps);
    EXPECT_EQ(seq->SequenceProps->SeqProps[0].Name, "Arch");
    ASSERT_TRUE(seq->PropViews);
    EXPECT_EQ(seq->PropViews->PropViews[0].Verson, "2");
    EXPECT_EQ(seq->PropViews->PropViews[0].ViewMembers[0].Category, "Props");
    EXPECT_FALSE(seq->TimingGrids);
    EXPECT_TRUE(cap->contains("DEBUG Parsed LOREdit sequence file=" + path +
                              " musicFilename=Carol.wav totalCentiseconds=18250 musicTitle=Carol of the Bells "
                              "musicArtist=Choir "));
}

TEST(LOREditReader, HtmlEntitiesAreAccepted) {
    EXPECT_EQ(htmlEntities().size(), 252u);
    auto seq = parseLOREditContent(seqDoc("musicTitle=\"Caf&eacute; &amp; &nbsp;&euro;&hearts;\""));
    ASSERT_TRUE(seq.ok()) << seq.error().message();
    EXPECT_EQ(seq->MusicTitle, "Caf\u00e9 & \u00a0\u20ac\u2665");
    // Entities also work in a document that declares itself standalone.
    auto standalone = parseLOREditContent(
        "<?xml version=\"1.0\" standalone=\"yes\"?><sequence musicTitle=\"&copy;\"/>");
    ASSERT_TRUE(standalone.ok()) << standalone.error().message();
    EXPECT_EQ(standalone->MusicTitle, "\u00a9");
    auto unknown = parseLOREditContent(seqDoc("musicTitle=\"&bogus;\""));
    EXPECT_FALSE(unknown.ok());
}

TEST(LOREditReader, TotalCentiseconds) {
    const std::pair<std::string, int64_t> good[] = {{"18250", 18250}, {"", 0}, {" 7 ", 7}, {"-5", -5}};
    for (const auto& [text, want] : good) {
        auto seq = parseLOREditContent(seqDoc("totalCentiseconds=\"" + text + "\""));
        ASSERT_TRUE(seq.ok()) << text;
        EXPECT_EQ(seq->TotalCentiseconds, want);
    }
    EXPECT_EQ(parseLOREditContent(seqDoc("musicFilename=\"a.mp3\""))->TotalCentiseconds, 0);
    for (const char* bad : {"12.5", "abc", "99999999999999999999"}) {
        auto seq = parseLOREditContent(seqDoc(std::string("totalCentiseconds=\"") + bad + "\""));
        ASSERT_FALSE(seq.ok()) << bad;
        EXPECT_EQ(seq.error().message().rfind("failed to parse XML: ", 0), 0u);
    }
}

std::string deepDoc(int depth) {
    std::string doc = "<sequence>";
    for (int i = 0; i < depth; ++i) doc += "<x>";
    for (int i = 0; i < depth; ++i) doc += "</x>";
    return doc + "</sequence>";
}

TEST(LOREditReader, DocumentShapeErrors) {
    struct Case {
        const char* name;
        std::string doc;
        bool ok;
    };
    const Case cases[] = {
        {"wrong root", "<sequences musicFilename=\"a.mp3\"/>", false},
        {"empty", "", false},
        {"truncated", "<sequence musicFilename=\"a.mp3\"><channels>", false},
        {"malformed inside", "<sequence><a></b></sequence>", false},
        {"trailing garbage is not read", "<sequence musicFilename=\"a.mp3\"/>\n<<<not xml & at all", true},
        {"second root is not read", "<sequence musicFilename=\"a.mp3\"/><sequence/>", true},
        {"deep unknown elements", deepDoc(5000), true},
    };
    for (const auto& c : cases) {
        auto seq = parseLOREditContent(c.doc);
        EXPECT_EQ(seq.ok(), c.ok) << c.name << ": " << (seq.ok() ? "" : seq.error().message());
        if (!seq.ok()) {
            EXPECT_EQ(seq.error().message().rfind("failed to parse XML: ", 0), 0u) << c.name;
        }
    }
    auto root = parseLOREditContent("<notsequence/>");
    EXPECT_EQ(root.error().message(), "failed to parse XML: root element is <notsequence>, not <sequence>");
}

TEST(LOREditReader, HostileEntitiesAreRefused) {
    // Entity declarations of the document's own, whether expanding or pointing at files, are refused.
    const std::string laughs =
        "<!DOCTYPE sequence [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
        "<sequence musicTitle=\"&d;&d;&d;&d;&d;&d;&d;&d;\"/>";
    EXPECT_FALSE(parseLOREditContent(laughs).ok());
    const std::string xxe =
        "<!DOCTYPE sequence [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><sequence musicTitle=\"a\">&x;</sequence>";
    EXPECT_FALSE(parseLOREditContent(xxe).ok());
    const std::string external = "<!DOCTYPE sequence SYSTEM \"/etc/passwd\"><sequence musicTitle=\"&eacute;\"/>";
    auto seq = parseLOREditContent(external);
    ASSERT_TRUE(seq.ok()) << seq.error().message();  // the named DTD is never fetched; ours is used
    EXPECT_EQ(seq->MusicTitle, "\u00e9");
}

TEST(LOREditReader, FileChecks) {
    TempDir dir;
    const std::string body = seqDoc("musicFilename=\"a.mp3\"");
    const std::string exact = dir.write("exact.loredit", body + std::string(1048576 - body.size(), ' '));
    const std::string over = dir.write("over.loredit", body + std::string(1048577 - body.size(), ' '));
    EXPECT_TRUE(parseLOREditFile(exact, 1, Logger::discard()).ok());
    auto r = parseLOREditFile(over, 1, Logger::discard());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "file too large: 1048577 bytes (max 1MB)");
    auto missing = parseLOREditFile(dir.file("none.loredit"), std::nullopt, Logger::discard());
    EXPECT_EQ(missing.error().message().rfind("failed to stat file: ", 0), 0u);
    auto bad = parseLOREditFile("../x.loredit", std::nullopt, Logger::discard());
    EXPECT_EQ(bad.error().message(), "invalid file path: path traversal detected: ../x.loredit");
}

TEST(LOREditReader, AudioFilePath) {
    struct Case {
        const char* base;
        const char* music;
        const char* want;
    };
    // The host's own rules: a sequence made on Windows names its audio as "C:\\...".
    const std::vector<Case> posix = {
        {"/srv/audio", "", ""},
        {"/srv/audio", "Carol.wav", "/srv/audio/Carol.wav"},
        {"/srv/audio/", "sub/../Bells.wav", "/srv/audio/Bells.wav"},
        {"/srv/audio", "/music//x.mp3", "/music/x.mp3"},
    };
    const std::vector<Case> windows = {
        {"C:\\LOR\\Audio", "", ""},
        {"C:\\LOR\\Audio", "Carol.wav", "C:\\LOR\\Audio\\Carol.wav"},
        {"C:\\LOR\\Audio\\", "sub/../Bells.wav", "C:\\LOR\\Audio\\Bells.wav"},
        {"C:\\LOR\\Audio", "D:/music//x.mp3", "D:\\music\\x.mp3"},
        {"C:\\LOR\\Audio", "\\\\nas\\show\\x.mp3", "\\\\nas\\show\\x.mp3"},
        // Rooted without a drive is not absolute: it is joined under the audio folder.
        {"C:\\LOR\\Audio", "\\music\\x.mp3", "C:\\LOR\\Audio\\music\\x.mp3"},
    };
    for (const auto& c : hostPathStyle() == PathStyle::Windows ? windows : posix) {
        LOREditSequence seq;
        seq.MusicFilename = c.music;
        EXPECT_EQ(seq.getAudioFilePath(c.base), c.want) << c.base << " + " << c.music;
    }
}

}  // namespace
}  // namespace lumitrove::lor
