#include "internal/core/lor/schedule_reader.hpp"

#include <gtest/gtest.h>

#include "tests/core/lor/files/test_support.hpp"

namespace lumitrove::lor {
namespace {

using testing::TempDir;

TEST(ScheduleReader, Fixture) {
    auto cap = std::make_shared<CaptureHandler>();
    const auto path = (testing::fixtureRoot() / "common" / "ShowScheduleSettings.json").string();
    auto s = parseShowScheduleSettings(path, Logger(cap));
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(s->Shows.size(), 3u);
    EXPECT_EQ(s->Shows[0].Name, "Holiday");
    EXPECT_TRUE(s->Shows[0].IsActive);
    EXPECT_EQ(s->Shows[0].Filepath, "Holiday.lss");
    ASSERT_TRUE(s->Shows[0].LastModified);
    EXPECT_EQ(s->Shows[0].ScheduleEntries.size(), 1u);
    EXPECT_FALSE(s->Shows[0].LastOnDemandOptions.StartTime);
    EXPECT_FALSE(s->Shows[1].IsActive);
    EXPECT_TRUE(cap->contains("DEBUG Parsed LOR show name=Quiet Night filepath=QuietNight.lss active=false "));
    EXPECT_TRUE(cap->contains("DEBUG Parsed ShowScheduleSettings showCount=3 file=" + path + " "));
}

TEST(ScheduleReader, MemberNamesIgnoreCase) {
    auto s = decodeShowScheduleSettings(
        R"({"shows":[{"NAME":"A","filePath":"a.lss","isactive":true,"\u212Aey":1,"Extra":{"x":[1]}}],)"
        R"("SHOWS":[{"name":"B","ſcheduleEntries":[1,"x",null]}]})");
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(s->Shows.size(), 1u);  // the later member of the same name wins
    EXPECT_EQ(s->Shows[0].Name, "B");
    EXPECT_EQ(s->Shows[0].ScheduleEntries.size(), 3u);
}

TEST(ScheduleReader, TypeAndDateErrorsFailTheFile) {
    const char* bad[] = {
        R"({"Shows":{}})",
        R"({"Shows":[{"Name":5}]})",
        R"({"Shows":[{"IsActive":"true"}]})",
        R"({"Shows":[{"Id":1}]})",
        R"({"Shows":[{"ScheduleEntries":{}}]})",
        R"({"Shows":[{"LastModified":"12/24/2024"}]})",
        R"({"Shows":[{"LastModified":"2024-12-24 18:00:00Z"}]})",
        R"({"Shows":[{"LastModified":"2024-02-30T18:00:00Z"}]})",
        R"({"Shows":[{"LastOnDemandOptions":{"StartupType":1.5}}]})",
        R"({"Shows":[{"LastOnDemandOptions":{"EndTime":"soon"}}]})",
        R"({"Shows":[1]})",
        R"([])",
        R"({"Shows":[)",
        "\xEF\xBB\xBF{\"Shows\":[]}",
    };
    for (const char* text : bad) EXPECT_FALSE(decodeShowScheduleSettings(text).ok()) << text;

    const char* good[] = {
        R"({"Shows":null})",
        R"({"Shows":[null,{"Name":null,"IsActive":null,"LastModified":null}]})",
        R"({"Shows":[{"LastModified":"2024-12-24T18:00:00.123456789-05:00"}]})",
        R"({"Shows":[{"LastOnDemandOptions":{"StartTime":"2024-02-29T00:00:00Z","StartupType":-3}}]})",
        R"(null)",
    };
    for (const char* text : good) EXPECT_TRUE(decodeShowScheduleSettings(text).ok()) << text;
}

TEST(ScheduleReader, RFC3339Instant) {
    const auto a = parseRFC3339("2024-12-24T18:00:00+01:00");
    const auto b = parseRFC3339("2024-12-24T17:00:00Z");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->instant, b->instant);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(b->instant.time_since_epoch()).count(), 1735059600);
    // Valid text whose year lies beyond the clock's range saturates instead of overflowing.
    const auto far = parseRFC3339("4048-01-01T00:00:00Z");
    const auto early = parseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(far && early);
    EXPECT_EQ(far->instant, std::chrono::system_clock::time_point::max());
    EXPECT_EQ(early->instant, std::chrono::system_clock::time_point::min());
}

TEST(ScheduleReader, FileLimitsAndByteOrderMark) {
    TempDir dir;
    const std::string body = R"({"Shows":[]})";
    const std::string exact = dir.write("exact.json", body + std::string(10485760 - body.size(), ' '));
    const std::string over = dir.write("over.json", body + std::string(10485761 - body.size(), ' '));
    EXPECT_TRUE(parseShowScheduleSettings(exact, Logger::discard()).ok());
    auto r = parseShowScheduleSettings(over, Logger::discard());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "file too large: 10485761 bytes (max 10MB)");

    const std::string bom = dir.write("bom.json", "\xEF\xBB\xBF" + body);
    auto b = parseShowScheduleSettings(bom, Logger::discard());
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message().rfind("failed to parse JSON: ", 0), 0u);

    // Bytes that are not UTF-8 inside a name are replaced, not fatal.
    const std::string latin1 = dir.write("latin1.json", "{\"Shows\":[{\"Name\":\"No\xebl\"}]}");
    auto l = parseShowScheduleSettings(latin1, Logger::discard());
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ(l->Shows[0].Name, "No\ufffdl");

    EXPECT_EQ(parseShowScheduleSettings(dir.file("none.json"), Logger::discard()).error().message().rfind(
                  "failed to stat file: ", 0),
              0u);
}

}  // namespace
}  // namespace lumitrove::lor
