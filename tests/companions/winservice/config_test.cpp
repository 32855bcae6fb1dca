#include "internal/winservice/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumitrove::winservice {
namespace {

using namespace std::chrono;

TEST(ServiceConfig, DecodesOverDefaultsWithoutRegardToCase) {
    Config c = defaultConfig();
    EXPECT_THAT(c.UpdateURL, ::testing::EndsWith("/connectorapi/release/version"));
    ASSERT_FALSE(decodeConfig(R"({"UpdateInterval": 60000000000, "UPDATEWINDOW": {"Enabled": true, "end": "06:30"},
                                  "autoupdate": false, "updateUrl": "https://127.0.0.1:1/v", "other": [1]})", c));
    EXPECT_EQ(c.UpdateInterval, minutes(1));
    EXPECT_EQ(c.UpdateBackoffMax, hours(12));
    EXPECT_TRUE(c.updateWindow.Enabled);
    EXPECT_EQ(c.updateWindow.Start, "02:00");
    EXPECT_EQ(c.updateWindow.End, "06:30");
    EXPECT_EQ(c.updateWindow.Timezone, "Local");
    EXPECT_FALSE(c.AutoUpdate);
    EXPECT_EQ(c.UpdateURL, "https://127.0.0.1:1/v");
    EXPECT_EQ(c.LogLevel, "INFO");
}

TEST(ServiceConfig, RejectsInvalidJsonAndWrongTypes) {
    for (std::string bad : {"{", "<html>", R"({"updateInterval": "1h"})", R"({"updateInterval": 1.5})",
                            R"({"autoUpdate": "yes"})", R"({"updateWindow": {"start": 2}})", "[1]"}) {
        Config c = defaultConfig();
        EXPECT_TRUE(decodeConfig(bad, c).has_value()) << bad;
    }
}

TEST(UpdateState, RoundTripsWithFractionAndOffset) {
    auto t = sys_days(2025y / 1 / 31) + hours(17) + minutes(4) + seconds(5) + nanoseconds(123456789);
    auto text = encodeUpdateState(WallTime(duration_cast<WallTime::duration>(t.time_since_epoch())));
    EXPECT_THAT(text, ::testing::MatchesRegex("\\{\n  \"lastCheck\": \"2025-.*\\.123456789.*\"\n\\}"));
    auto back = decodeUpdateState(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->time_since_epoch(), t.time_since_epoch());

    EXPECT_EQ(parseRFC3339("2025-01-31T18:04:05+01:00")->time_since_epoch(),
              (sys_days(2025y / 1 / 31) + hours(17) + minutes(4) + seconds(5)).time_since_epoch());
    EXPECT_EQ(parseRFC3339("2025-01-31T18:04:05.5Z")->time_since_epoch(),
              (sys_days(2025y / 1 / 31) + hours(18) + minutes(4) + milliseconds(5500)).time_since_epoch());
    // Years the clock cannot hold (its 64-bit nanoseconds end in 2262 and begin in 1677) are
    // refused rather than overflowed; the edge itself still reads.
    EXPECT_TRUE(parseRFC3339("2262-04-11T23:47:15Z"));
    for (std::string bad : {"", "2025-01-31 18:04:05Z", "2025-13-01T00:00:00Z", "2025-01-31T18:04:05", "yesterday",
                            "1012-03-04T05:06:07Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                            "2262-04-11T23:47:17Z"}) {
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
    }
    EXPECT_FALSE(decodeUpdateState(R"({"lastCheck": 5})"));
    EXPECT_FALSE(decodeUpdateState("garbage"));
}

}  // namespace
}  // namespace lumitrove::winservice
