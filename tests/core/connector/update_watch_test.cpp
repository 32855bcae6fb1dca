/*
 * Checks when the connector asks to be restarted for a newly installed version: first the decision
 * alone on a table, then the watch on a manual clock. The fixture's callbacks read its `installed`
 * and `playing` members, so a test sets those, advances by whole check periods and looks at what
 * reached `restarts`. What was installed at start() is the baseline, and only a later change can
 * lead to a restart.
 */
#include "internal/core/connector/update_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumitrove {
namespace {

using namespace std::chrono_literals;

TEST(VersionToRestartFor, OnlyAVersionWrittenSinceTheStartThatIsNotTheRunningOne) {
    struct Case {
        const char* what;
        std::optional<std::string> atStart, now;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"an update applied while running", "1.3.3", "1.3.4", "1.3.4"},
        {"the first version file, written while running", std::nullopt, "1.3.4", "1.3.4"},
        {"nothing changed", "1.3.3", "1.3.3", std::nullopt},
        {"a successor that is still the old program", "1.3.4", "1.3.4", std::nullopt},
        {"a rollback put the running version back", "1.3.4", "1.3.3", std::nullopt},
        {"the file went away", "1.3.3", std::nullopt, std::nullopt},
        {"an empty file", "1.3.3", "", std::nullopt},
    };
    // The running version is 1.3.3 in each row, so a restart is wanted only where `now` holds text
    // that differs both from `atStart` and from 1.3.3; the rollback row passes the first test and
    // fails the second.
    for (const auto& c : cases) EXPECT_EQ(versionToRestartFor(c.atStart, c.now, "1.3.3"), c.want) << c.what;
}

// The watch on a manual clock: a version file and a song that the test changes between checks.
struct WatchFixture : ::testing::Test {
    WatchFixture() {
        UpdateWatch::Deps d;
        d.scheduler = &scheduler;
        d.installedVersion = [this] { return installed; };
        d.songPlaying = [this] { return playing; };
        d.restart = [this](const std::string& v) { restarts.push_back(v); };
        d.log = Logger(capture);
        watch = std::make_unique<UpdateWatch>(std::move(d), "1.3.3");
    }
    void checks(int n) { scheduler.advance(UpdateWatch::kPeriod * n); }

    ManualScheduler scheduler;
    std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
    std::optional<std::string> installed = "1.3.3";
    bool playing = false;
    std::vector<std::string> restarts;
    // Declared last and so destroyed first, while the scheduler and the members its callbacks read
    // still exist.
    std::unique_ptr<UpdateWatch> watch;
};

TEST_F(WatchFixture, WaitsForTheSongsToEndAndRestartsOnceAfterAWholeQuietPeriod) {
    watch->start();
    playing = true;
    checks(2);
    installed = "1.3.4";
    checks(30);  // five minutes of show
    EXPECT_TRUE(restarts.empty()) << "restarted mid-song";
    EXPECT_EQ(capture->count("A new version is installed: the connector restarts once no song is playing"), 1u);

    // A pause between two songs, shorter than a check period apart from both sides, is not the end.
    playing = false;
    checks(1);
    playing = true;
    // The song seen by this check cancels the quiet check before it, so the quiet period has to
    // begin again.
    checks(1);
    EXPECT_TRUE(restarts.empty()) << "restarted between two songs";

    playing = false;
    checks(1);
    EXPECT_TRUE(restarts.empty()) << "one quiet check is not yet a quiet period";
    checks(1);
    EXPECT_EQ(restarts, std::vector<std::string>{"1.3.4"});
    EXPECT_TRUE(capture->contains("Restarting to take the installed version into use running=1.3.3 installed=1.3.4"));
    checks(10);
    EXPECT_EQ(restarts.size(), 1u) << "asked to restart again";
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST_F(WatchFixture, AVersionFileAlreadyThereAtTheStartOrAStoppedWatchRestartsNothing) {
    installed = "1.3.4";  // a successor that is still the old program finds the new version's file
    watch->start();
    checks(10);
    EXPECT_TRUE(restarts.empty());
    watch->stop();
    // 1.3.5 differs from the baseline 1.3.4 and from the running 1.3.3, and no song plays, so only
    // the stop holds the restart back.
    installed = "1.3.5";
    checks(10);
    EXPECT_TRUE(restarts.empty());
}

}  // namespace
}  // namespace lumitrove
