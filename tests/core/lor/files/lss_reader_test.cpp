#include "internal/core/lor/lss_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/core/lor/files/test_support.hpp"

namespace lumitrove::lor {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

std::string dump(const TokenList& tokens) { return tokenListText(tokens); }

struct TokenCase {
    std::string in;
    std::string want;  // text form of the token list
};

TEST(TokenizeLSS, EdgeCases) {
    const TokenCase cases[] = {
        {"(a),(b)", "[a),(b]"},            // outer parentheses dropped even across lists
        {"(x)", "[x]"},
        {"a,((x))", "[a [x]]"},            // ((x)) is the same token as (x)
        {"a,((a),(b))", "[a [a),(b]]"},
        {"a,(b,c", "[a (b,c]"},            // unclosed: text with its parenthesis
        {"a,,b, ,c", "[a b c]"},           // empty fields give no token
        {"a,()", "[a []]"},                // an empty list is still a list
        {"a),b,(c)", "[a),b,(c)]"},        // stray ")" sends the depth below 0: commas stay
        {"x(y),z", "[x [y] z]"},           // "(" at depth 0 flushes the text before it
        {"  \t(a, b)\r\n", "[a b]"},
        {"\u00a0a\u2003,\u3000b\u0085", "[a b]"},  // Unicode white space is trimmed
        {"\ufeffa,b", "[\ufeffa b]"},      // the byte-order mark is not white space
        {"a\xff,b\xc0\x80", "[a\ufffd b\ufffd\ufffd]"},  // each bad byte becomes U+FFFD
        {"", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump(tokenizeLSS(c.in)), c.want) << c.in;
}

TEST(TokenizeLSS, DeepNestingStaysBoundedAndKeepsText) {
    const int depth = 100000;
    const std::string text = "a," + std::string(depth, '(') + "x" + std::string(depth, ')');
    const TokenList tokens = tokenizeLSS(text);
    ASSERT_EQ(tokens.size(), 2u);
    // Walk down: the innermost level kept is a text holding the rest, parentheses included.
    const Token* t = &tokens[1];
    int levels = 0;
    while (t->isList()) {
        ASSERT_EQ(t->list().size(), 1u);
        t = &t->list()[0];
        ++levels;
    }
    EXPECT_LE(levels, kMaxLSSNesting);
    EXPECT_NE(t->text().find('x'), std::string::npos);
}

class WorkedExample : public ::testing::Test {
protected:
    void SetUp() override {
        auto show = parseLSSFile((testing::fixtureRoot() / "worked-example.lss").string(), std::nullopt, log);
        ASSERT_TRUE(show.ok()) << show.error().message();
        this->show = std::move(show).value();
    }
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    Logger log{cap};
    LSSShow show;
};

TEST_F(WorkedExample, Records) {
    EXPECT_EQ(show.Name, "worked-example.lss");
    ASSERT_EQ(show.Sequences.size(), 2u);
    ASSERT_EQ(show.Groups.size(), 1u);

    const LSSSequence& a = show.Sequences[0];
    EXPECT_EQ(a.Type, 0);
    EXPECT_TRUE(a.IsActive);
    EXPECT_EQ(a.PlayMode, 0);
    EXPECT_EQ(a.CleanupFile, "Lights(on).loredit");
    EXPECT_THAT(a.SequenceFiles, ElementsAre("Intro.loredit"));
    EXPECT_TRUE(a.Enabled);
    EXPECT_FALSE(a.Flag2);
    EXPECT_FALSE(a.Flag3);
    EXPECT_THAT(a.TimeConstraints, ElementsAre("PT0S"));
    EXPECT_EQ(a.Duration, "PT0S");
    EXPECT_EQ(a.OriginalLine, "[0 1 0 0 Lights*Oon*C.loredit [Intro.loredit] T F F [PT0S] PT0S]");

    const LSSSequence& b = show.Sequences[1];
    EXPECT_EQ(b.Type, 1);
    EXPECT_EQ(b.PlayMode, 2);
    EXPECT_EQ(b.CleanupFile, "Finale.loredit");
    EXPECT_THAT(b.SequenceFiles, ElementsAre("Carol.loredit", "Bells.loredit"));
    EXPECT_TRUE(b.Enabled);
    EXPECT_TRUE(b.Flag2);
    EXPECT_THAT(b.TimeConstraints, ElementsAre("PT0S", "PT3M15S"));
    EXPECT_EQ(b.Duration, "PT12M");
    EXPECT_EQ(b.OriginalLine, "[1 1 2 0 Finale.loredit [Carol.loredit Bells.loredit] T T F [PT0S PT3M15S] PT12M]");

    const LSSGroup& c = show.Groups[0];
    EXPECT_EQ(c.Name, "Group");
    ASSERT_EQ(c.InteractiveFiles.size(), 1u);
    EXPECT_EQ(c.InteractiveFiles[0].Filename, "interactive");
    EXPECT_EQ(c.InteractiveFiles[0].OriginalLine, "interactive");
    EXPECT_EQ(c.InteractiveFiles[0].TriggerInfo, "");

    EXPECT_THAT(show.getSequenceFiles(log), ElementsAre("Lights(on).loredit", "Intro.loredit", "Finale.loredit",
                                                        "Carol.loredit", "Bells.loredit", "interactive"));
    EXPECT_EQ(formatTimecode("PT3M15S"), "03:15");
    EXPECT_EQ(formatTimecode("PT12M"), "12:00");
    EXPECT_TRUE(cap->contains("DEBUG Parsed LSS show file file="));
    EXPECT_TRUE(cap->contains("sequenceCount=2 groupCount=1 "));
}

TEST_F(WorkedExample, JsonForm) {
    const nlohmann::json j = show;
    EXPECT_EQ(j["sequences"][1]["sequenceFiles"], nlohmann::json({"Carol.loredit", "Bells.loredit"}));
    EXPECT_EQ(j["groups"][0]["interactiveFiles"][0]["filename"], "interactive");
    EXPECT_TRUE(j.contains("rawContent"));
    LSSShow empty;
    EXPECT_FALSE(nlohmann::json(empty).contains("rawContent"));
    EXPECT_TRUE(nlohmann::json(empty)["sequences"].is_array());
}

TEST(ParseLSSContent, ByteOrderMarkDefeatsTheOuterParentheses) {
    auto cap = std::make_shared<CaptureHandler>();
    const std::string text =
        "\xEF\xBB\xBF(1,(0,1,0,0,Lights*Oon*C.loredit,(Intro.loredit),T,F,F,(PT0S),PT0S),(1,1,2,0,Finale.loredit,"
        "(Carol.loredit,Bells.loredit),T,T,F,(PT0S,PT3M15S),PT12M),(4,1,0,0,Group,interactive,T,F,F))";
    const LSSShow show = parseLSSContent(text, "/x/bom.lss", Logger(cap));
    EXPECT_TRUE(show.Sequences.empty());
    EXPECT_TRUE(show.Groups.empty());
    EXPECT_TRUE(cap->contains("DEBUG Skipping unrecognized token token=\xEF\xBB\xBF"));
}

TEST(ParseLSSContent, EntryFieldRules) {
    struct Case {
        std::string entry;
        bool sequence;
        std::vector<std::string> files;
        std::string cleanup;
        bool enabled;
    };
    const Case cases[] = {
        // An empty field shifts later fields forward.
        {"(0,1,0,0,,(S.loredit),T,F,F)", true, {"S.loredit"}, "", false},
        // Five tokens are never a sequence.
        {"(0,1,0,0,X.loredit)", false, {}, "", false},
        {"(0,1,0,0,0,(My*OBest*C Show.loredit,A.LOREDIT,' Q.loredit '),T)", true, {"My(Best) Show.loredit", "Q.loredit"}, "", true},
        {"(0,1,0,0,10,T,T,F,F)", true, {}, "10", true},  // any 2-byte text is a cleanup file
        {"(0,1,0,0,Group,T,T,F,F)", false, {}, "", true},
    };
    for (const auto& c : cases) {
        const LSSShow show = parseLSSContent("(1," + c.entry + ")", "/x/s.lss", Logger::discard());
        ASSERT_EQ(show.Sequences.size(), c.sequence ? 1u : 0u) << c.entry;
        if (!c.sequence) continue;
        EXPECT_EQ(show.Sequences[0].SequenceFiles, c.files) << c.entry;
        EXPECT_EQ(show.Sequences[0].CleanupFile, c.cleanup) << c.entry;
        EXPECT_EQ(show.Sequences[0].Enabled, c.enabled) << c.entry;
    }
}

TEST(ParseLSSContent, ConstraintsFromTextAndLists) {
    const TokenList tokens = tokenizeLSS("0,1,0,0,0,(a.loredit,b.loredit),T,F,(PT1S,xx, PT2S),PT9S,(PT3S),PT4S");
    // Token 8 is the list (PT1S,xx,PT2S): it counts for Flag3 (not "T") and for the constraints.
    auto [seq, ok] = parseAsSequence(tokens);
    ASSERT_TRUE(ok);
    EXPECT_THAT(seq.TimeConstraints, ElementsAre("PT1S", "PT2S", "PT3S"));
    EXPECT_EQ(seq.Duration, "PT4S");

    // A constraint list that stayed text because a ")" came too early.
    TokenList text{Token("0"), Token("1"), Token("0"), Token("0"), Token("0"), Token("T"),
                   Token("T"), Token("F"), Token("(PT0S, PT5M,junk)")};
    auto [seq2, ok2] = parseAsSequence(text);
    ASSERT_TRUE(ok2);
    EXPECT_THAT(seq2.TimeConstraints, ElementsAre("PT0S", "PT5M"));

    // Token 5 as a text with commas (left by an unbalanced list) is split into file names.
    TokenList split{Token("0"), Token("1"), Token("0"), Token("0"), Token("0"),
                    Token("(a.loredit, 'b.loredit'),c.txt,(d.loredit")};
    auto [seq3, ok3] = parseAsSequence(split);
    ASSERT_TRUE(ok3);
    EXPECT_THAT(seq3.SequenceFiles, ElementsAre("a.loredit", "b.loredit", "d.loredit"));
}

TEST(ParseAsGroup, NeedsThreeTokensAndTheWordGroup) {
    EXPECT_TRUE(parseAsGroup(tokenizeLSS("4,Group,interactive x")).second);
    EXPECT_FALSE(parseAsGroup(tokenizeLSS("Group,interactive")).second);
    auto [g, ok] = parseAsGroup(tokenizeLSS("1,2,group interactive"));
    EXPECT_FALSE(ok);  // case-sensitive
    EXPECT_EQ(g.InteractiveFiles.size(), 1u);
}

TEST(FormatTimecode, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"PT1H2M3S", "01:02:03"}, {"PT90M", "90:00"}, {"PT", "00:00"},   {"PT3M25.5S", "03:00"},
        {"12:00", "12:00"},       {"P", "P"},         {"PTxH5S", "00:05"}, {"PT0H7M", "07:00"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(formatTimecode(in), want) << in;
}

TEST(IsNumeric, Table) {
    for (const char* yes : {"0", " 42 ", "-7", "+7", "9223372036854775807", "-9223372036854775808"})
        EXPECT_TRUE(isNumeric(yes)) << yes;
    for (const char* no : {"", "-", "1.5", "9223372036854775808", "1e3", "0x10", "T"}) EXPECT_FALSE(isNumeric(no)) << no;
}

TEST(DecodeLSSFilename, Escapes) {
    EXPECT_EQ(decodeLSSFilename("A*OB*C*O*C"), "A(B)()");
    EXPECT_EQ(decodeLSSFilename("**OO"), "*(O");
}

TEST(ParseLSSFile, SizeLimitAndPathChecks) {
    TempDir dir;
    const std::string exact = dir.write("exact.lss", std::string(1048576, ' '));
    const std::string over = dir.write("over.lss", std::string(1048577, ' '));
    EXPECT_TRUE(parseLSSFile(exact, 1, Logger::discard()).ok());
    auto r = parseLSSFile(over, 1, Logger::discard());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "LSS file too large: 1048577 bytes (max 1MB)");
    // A limit below 1 falls back to 50 MiB.
    EXPECT_TRUE(parseLSSFile(over, 0, Logger::discard()).ok());

    auto missing = parseLSSFile(dir.file("none.lss"), std::nullopt, Logger::discard());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message().rfind("failed to stat file: ", 0), 0u);

    auto traversal = parseLSSFile("../a..b.lss", std::nullopt, Logger::discard());
    ASSERT_FALSE(traversal.ok());
    EXPECT_EQ(traversal.error().message(), "invalid file path: path traversal detected: ../a..b.lss");
    auto colon = parseLSSFile(dir.file("a:b.lss"), std::nullopt, Logger::discard());
    ASSERT_FALSE(colon.ok());
    EXPECT_EQ(colon.error().message(), "invalid file path: filename contains invalid character ':': a:b.lss");
}

}  // namespace
}  // namespace lumitrove::lor
