#include <gtest/gtest.h>

#include "internal/core/lor/timecode_math.hpp"

using namespace lumitrove;
using namespace lumitrove::lor;

TEST(TimecodeMath, ClockTextsNeedExactlyThreeParts) {
    struct Case {
        const char* text;
        double want;
    } cases[] = {{"0:03:25.5", 205.5}, {"03:25", 0}, {"1:00:00", 3600}, {"0:00:00", 0},
                 {"0:x:10", 10},       {"", 0},      {"1:2:3:4", 0},   {"0:03:00", 180}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(parseSimpleTimecode(c.text), c.want) << c.text;
        EXPECT_DOUBLE_EQ(parseDurationString(c.text), c.want) << c.text;
    }
}

TEST(TimecodeMath, ConstraintsAreIsoTimes) {
    auto cap = std::make_shared<CaptureHandler>();
    Logger log(cap);
    struct Case {
        const char* text;
        double want;
    } cases[] = {{"PT1H2M3.5S", 3723.5}, {"PT3M24S", 204}, {"PT", 0}, {"PT0S", 0},
                 {"PT3M", 180},          {"PT90S", 90},    {"3M", -1}, {"", -1}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseTimecodeConstraint(c.text, log), c.want) << c.text;
    EXPECT_TRUE(cap->contains("WARN Invalid timecode constraint format constraint=3M "));
}

TEST(TimecodeMath, FramesCountAtTheTypesRate) {
    EXPECT_NEAR(timecodeSeconds(0, 0, 10, 15, 2), 10 + 15 / 29.97, 1e-9);
    EXPECT_DOUBLE_EQ(timecodeSeconds(1, 2, 3, 12, 0), 3723.5);
    EXPECT_DOUBLE_EQ(timecodeSeconds(0, 0, 0, 5, 1), 0.2);
    EXPECT_DOUBLE_EQ(timecodeSeconds(0, 0, 0, 15, 3), 0.5);
    EXPECT_EQ(timecodeText(10, 20, 30, 11), "10:20:30:11");
}
