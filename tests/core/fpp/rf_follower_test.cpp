#include "internal/core/fpp/rf_follower.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace lumitrove::fpp {
namespace {

using Lines = std::vector<std::string>;

TEST(RemoteFalconLine, SequenceNameExpression) {
    struct Case {
        std::string line, want;
    } cases[] = {
        {"2024-12-01 19:02:03 INFO Queuing winning sequence Carol of the Bells at index 3", "Carol of the Bells"},
        {"Queuing requested sequence Jingle at index 0", "Jingle"},
        // The shortest name: the first " at index" ends it.
        {"Queuing requested sequence A at index B at index 1", "A"},
        {"Queuing requested sequence  at index 1", "error"},
        {"Queuing sequence Carol of the Bells at index 3", "error"},
        {"queuing winning sequence Carol at index 3", "error"},
        {"Queuing winning sequence Carol at index", "Carol"},
        {"", "error"},
    };
    for (const auto& c : cases) {
        auto r = extractSequenceName(c.line);
        EXPECT_EQ(r ? *r : "error", c.want) << c.line;
        if (!r) {
            EXPECT_EQ(r.error().message(), "no sequence name found in log line");
        }
    }
}

void append(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

TEST(LineFollower, StartsAtTheEndAndDeliversCompleteLinesOnly) {
    testing::TempDir dir;
    auto log = dir / "rf.log";
    append(log, "old line 1\nold line 2\npartial before start");
    LineFollower f(log);
    ASSERT_FALSE(f.start());
    EXPECT_EQ(f.poll().lines, Lines{});
    append(log, " still old\nfirst new\nsecond ");
    EXPECT_EQ(f.poll().lines, (Lines{" still old", "first new"}));
    EXPECT_EQ(f.poll().lines, Lines{});
    append(log, "half\r\n");
    EXPECT_EQ(f.poll().lines, Lines{"second half"});
}

TEST(LineFollower, WaitsForTheFileAndReadsItFromItsStart) {
    testing::TempDir dir;
    auto log = dir / "later.log";
    LineFollower f(log);
    ASSERT_FALSE(f.start());
    EXPECT_EQ(f.poll().lines, Lines{});
    append(log, "one\ntwo\n");
    EXPECT_EQ(f.poll().lines, (Lines{"one", "two"}));
}

TEST(LineFollower, FollowsAReplacedOrTruncatedFile) {
    testing::TempDir dir;
    auto log = dir / "rf.log";
    append(log, "x\n");
    LineFollower f(log);
    ASSERT_FALSE(f.start());
    append(log, "last of old\n");
    // Rotated: the old file is renamed away and a new one takes its place.
    std::filesystem::rename(log, dir / "rf.log.1");
    append(dir / "rf.log.1", "written after rename\n");
    append(log, "new file\n");
    EXPECT_EQ(f.poll().lines, (Lines{"last of old", "written after rename", "new file"}));

    std::ofstream(log, std::ios::trunc | std::ios::binary) << "short\n";
    EXPECT_EQ(f.poll().lines, Lines{"short"});

    std::filesystem::remove(log);
    EXPECT_EQ(f.poll().lines, Lines{});
    append(log, "back\n");
    EXPECT_EQ(f.poll().lines, Lines{"back"});
}

TEST(LineFollower, OverlongLineIsSkippedWithAnError) {
    testing::TempDir dir;
    auto log = dir / "rf.log";
    append(log, "");
    LineFollower f(log);
    ASSERT_FALSE(f.start());
    append(log, std::string(LineFollower::kMaxLine + 10, 'a'));
    auto p = f.poll();
    EXPECT_EQ(p.lines, Lines{});
    ASSERT_EQ(p.errors.size(), 1u);
    append(log, "tail of long\nnext\n");
    EXPECT_EQ(f.poll().lines, Lines{"next"});
}

TEST(LineFollower, CannotStartWithoutAPath) {
    LineFollower f("");
    EXPECT_TRUE(f.start());
}

}  // namespace
}  // namespace lumitrove::fpp
