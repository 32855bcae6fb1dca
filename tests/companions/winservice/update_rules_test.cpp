#include "internal/winservice/update_rules.hpp"
#include "internal/platform/zone_data.hpp"

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumitrove::winservice {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

TEST(UpdateVersions, ComparedNumericallyWithPreReleasesBelowTheirRelease) {
    struct Case {
        std::string offered, current;
        bool newer;
    } cases[] = {
        {"1.4.0", "1.3.3", true},   {"1.3.3", "1.3.3", false},  {"1.3.2", "1.3.3", false},
        {"1.10.0", "1.3.3", true},  {"1.3.10", "1.3.3", true},  {"2", "1.3.3", true},
        {"1.3.3.1", "1.3.3", true}, {"1.3", "1.3.3", false},    {"1.3.3.0", "1.3.3", false},
        {"01.04.0", "1.3.3", true}, {"1.4.0-beta", "1.3.3", true}, {"1.3.3-beta", "1.3.3", false},
        {"1.3.3", "1.3.3-beta", true}, {"1.3.3-beta.2", "1.3.3-beta.10", false},
        {"1.3.3-beta.10", "1.3.3-beta.2", true}, {"1.3.3-rc", "1.3.3-beta", true},
        {"1.3.3-beta", "1.3.3-2", true}, {"1.3.3-beta.1", "1.3.3-beta", true},
        {"1.3.3+build.7", "1.3.3", false}, {"99999999999999999999.0", "1.3.3", true},
    };
    for (const auto& c : cases) {
        auto r = isNewerVersion(c.offered, c.current);
        ASSERT_TRUE(r.ok()) << c.offered << ": " << r.error().message();
        EXPECT_EQ(*r, c.newer) << c.offered << " vs " << c.current;
    }
}

TEST(UpdateVersions, AnythingElseIsRefusedWithItsReason) {
    struct Case {
        std::string text, why;
    } cases[] = {
        {"", "is empty"},
        {"v1.4.0", "is not a dotted version number"},
        {"latest", "is not a dotted version number"},
        {"1.4.0/..", "is not a dotted version number"},
        {"..\\9.9.9", "is not a dotted version number"},
        {"C:9.9", "is not a dotted version number"},
        {"9..9", "is not a dotted version number"},
        {"1.4.", "is not a dotted version number"},
        {"1.4.0-", "has an invalid pre-release suffix"},
        {"1.4.0-be/ta", "has an invalid pre-release suffix"},
        {"1.4.0+", "has an invalid build suffix"},
        {std::string(65, '1'), "is too long"},
    };
    for (const auto& c : cases) {
        auto v = parseVersion(c.text);
        ASSERT_FALSE(v.ok()) << c.text;
        EXPECT_THAT(v.error().message(), HasSubstr(c.why)) << c.text;
    }
    auto r = isNewerVersion("v1.4.0", "1.3.3");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "offered: version \"v1.4.0\" is not a dotted version number");
}

TEST(UpdateBackoff, DoublesUpToTheLimit) {
    struct Case {
        Duration interval, max;
        int failures;
        Duration want;
    } cases[] = {
        {hours(1), hours(12), 0, hours(1)},  {hours(1), hours(12), 1, hours(2)},
        {hours(1), hours(12), 2, hours(4)},  {hours(1), hours(12), 3, hours(8)},
        {hours(1), hours(12), 4, hours(12)}, {hours(1), hours(12), 500, hours(12)},
        {hours(5), hours(2), 1, hours(2)},   {Duration(0), hours(1), 3, Duration(0)},
    };
    for (const auto& c : cases) EXPECT_EQ(backoffWait(c.interval, c.max, c.failures), c.want) << c.failures;
}

TEST(UpdateWindowTimes, ParseLikeA24HourClock) {
    struct Case {
        std::string text;
        bool ok;
        int h, m;
    } cases[] = {
        {"02:00", true, 2, 0}, {"2:00", true, 2, 0}, {"23:59", true, 23, 59}, {"00:00", true, 0, 0},
        {"24:00", false, 0, 0}, {"2:0", false, 0, 0}, {"12:60", false, 0, 0}, {"", false, 0, 0},
        {"02:00:00", false, 0, 0}, {"ab:cd", false, 0, 0}, {"123:00", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = parseTimeOfDay(c.text);
        ASSERT_EQ(r.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*r, (std::pair{c.h, c.m})) << c.text;
        }
    }
}

// Instants written as wall-clock times in one zone.
WallTime at(const std::string& zone, int day, int h, int m) {
    platform::prepareZoneData();
    auto local = date::local_days(date::year(2025) / 3 / day) + hours(h) + minutes(m);
    return date::locate_zone(zone)->to_sys(local);
}

TEST(UpdateWindowRule, Table) {
    const std::string z = "Europe/Berlin";
    auto window = [&](std::string s, std::string e) { return UpdateWindow{s, e, z, true}; };
    std::optional<WallTime> never;
    struct Case {
        std::string name;
        UpdateWindow w;
        WallTime now;
        std::optional<WallTime> last;
        bool want;
        std::string log;
    } cases[] = {
        {"disabled", UpdateWindow{"02:00", "05:00", z, false}, at(z, 10, 12, 0), never, true, ""},
        {"inside", window("02:00", "05:00"), at(z, 10, 3, 0), never, true, ""},
        {"at start", window("02:00", "05:00"), at(z, 10, 2, 0), never, false, ""},
        {"at end", window("02:00", "05:00"), at(z, 10, 5, 0), never, false, ""},
        {"after, checked today", window("02:00", "05:00"), at(z, 10, 6, 0), at(z, 10, 3, 0), false, ""},
        {"after, missed", window("02:00", "05:00"), at(z, 10, 6, 0), at(z, 10, 1, 0), true, "Missed update window (last check: 2025-03-10 01:00:00 +0100 CET), allowing update"},
        {"after, caught up", window("02:00", "05:00"), at(z, 10, 7, 0), at(z, 10, 6, 0), false, ""},
        {"before, missed yesterday", window("02:00", "05:00"), at(z, 10, 1, 0), at(z, 8, 1, 0), false, ""},
        {"midnight late", window("23:00", "02:00"), at(z, 10, 23, 30), never, true, ""},
        {"midnight early", window("23:00", "02:00"), at(z, 10, 1, 0), never, true, ""},
        {"midnight outside", window("23:00", "02:00"), at(z, 10, 12, 0), at(z, 9, 23, 30), false, ""},
        {"midnight missed", window("23:00", "02:00"), at(z, 10, 12, 0), at(z, 9, 22, 0), true, "Missed update window spanning midnight (last check: 2025-03-09 22:00:00 +0100 CET), allowing update"},
        {"equal bounds", window("04:00", "04:00"), at(z, 10, 4, 0), never, false, ""},
        {"bad start", window("24:00", "05:00"), at(z, 10, 12, 0), never, true, "Invalid update window start time: parsing time \"24:00\": hour out of range"},
        {"bad end", window("02:00", "2:0"), at(z, 10, 12, 0), never, true, "Invalid update window end time: parsing time \"2:0\" as \"15:04\": cannot parse \"0\" as \"04\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        bool got = isInUpdateWindow(c.w, c.now, c.last, [&](std::string_view l) { lines.emplace_back(l); });
        EXPECT_EQ(got, c.want) << c.name;
        if (c.log.empty()) EXPECT_TRUE(lines.empty()) << c.name << ": " << ::testing::PrintToString(lines);
        else EXPECT_EQ(lines, std::vector<std::string>{c.log}) << c.name;
    }
}

TEST(UpdateWindowRule, ZonesDecideTheDay) {
    // 03:00 in Berlin is 02:00 UTC: inside a Berlin window of 02:30-05:00, outside the same in UTC.
    auto now = at("Europe/Berlin", 10, 3, 0);
    auto noLog = [](std::string_view) {};
    EXPECT_TRUE(isInUpdateWindow({"02:30", "05:00", "Europe/Berlin", true}, now, std::nullopt, noLog));
    EXPECT_FALSE(isInUpdateWindow({"02:30", "05:00", "UTC", true}, now, std::nullopt, noLog));
    // An unknown zone quietly means the machine's own, as do "Local" and "".
    std::vector<std::string> lines;
    auto log = [&](std::string_view l) { lines.emplace_back(l); };
    for (auto hour = 0; hour < 24; hour += 5) {
        auto t = at("UTC", 10, hour, 0);
        bool local = isInUpdateWindow({"02:00", "05:00", "Local", true}, t, std::nullopt, log);
        EXPECT_EQ(isInUpdateWindow({"02:00", "05:00", "Mars/Base", true}, t, std::nullopt, log), local);
        EXPECT_EQ(isInUpdateWindow({"02:00", "05:00", "", true}, t, std::nullopt, log), local);
    }
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace lumitrove::winservice
