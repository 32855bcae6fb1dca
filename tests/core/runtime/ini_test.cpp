#include <gtest/gtest.h>

#include "internal/core/runtime/ini.hpp"

using namespace lumitrove;

TEST(Ini, TopSectionNamedSectionsCommentsAndQuotes) {
    auto doc = parseIni("# comment\nToken = abc\n; other\nInterface=eth0\nQ = \"  spaced  \"\n[Named]\nToken = hidden\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->top().find("Token"), "abc");
    EXPECT_EQ(*doc->top().find("Interface"), "eth0");
    EXPECT_EQ(*doc->top().find("Q"), "  spaced  ");
    EXPECT_EQ(doc->top().find("token"), nullptr);
    ASSERT_NE(doc->findSection("Named"), nullptr);
    EXPECT_EQ(*doc->findSection("Named")->find("Token"), "hidden");
}

TEST(Ini, MalformedLineFails) {
    EXPECT_FALSE(parseIni("Token = a\nthis line has no delimiter\n"));
    EXPECT_FALSE(parseIni("[unclosed\n"));
}

TEST(Ini, RoundTripKeepsValuesAndSections) {
    IniDocument doc;
    const std::vector<std::string> values = {"letters", "Digits123", "a-b_c.d:e/f", "http://x:8/p", "",
                                             "has # hash", " lead", "semi;colon", "\"quoted\""};
    for (size_t i = 0; i < values.size(); ++i) doc.top().set("K" + std::to_string(i), values[i]);
    doc.sections.push_back({"Other", {{"X", "1"}}});
    auto text = serializeIni(doc);
    EXPECT_NE(text.find("K0 = letters\n"), std::string::npos);
    EXPECT_NE(text.find("K2 = a-b_c.d:e/f\n"), std::string::npos);
    auto back = parseIni(text);
    ASSERT_TRUE(back) << text;
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(*back->top().find("K" + std::to_string(i)), values[i]) << text;
    EXPECT_EQ(*back->findSection("Other")->find("X"), "1");
}
