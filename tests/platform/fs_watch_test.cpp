// The folder watcher on real folders (inotify on Linux, ReadDirectoryChangesW on Windows): kinds of
// change, new folders, overflow and close.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/platform/fs_watch.hpp"
#include "internal/platform/system.hpp"
#include "tests/support/temp_dir.hpp"

using namespace lumitrove;
using namespace lumitrove::platform;
using lumitrove::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<FsWatcher> watcher(FsWatchOptions o = {}) {
    auto w = newFsWatcher(o);
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
}

// Collects notices on a thread of its own until the watcher closes.
struct Collector {
    explicit Collector(FsWatcher& w) : w(w), thread([this] {
        while (auto n = this->w.next()) {
            std::lock_guard lock(mu);
            notices.push_back(std::move(*n));
        }
    }) {}
    ~Collector() {
        w.close();
        thread.join();
    }
    // Waits (bounded) until some event for the path carries op.
    bool seen(const fs::path& path, FsOp op, std::chrono::milliseconds deadline = 5s) {
        for (auto end = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < end;) {
            {
                std::lock_guard lock(mu);
                for (const auto& n : notices)
                    if (auto* e = std::get_if<FsEvent>(&n); e && e->path == path.string() && has(e->op, op)) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::vector<FsNotice> take() {
        std::lock_guard lock(mu);
        return std::move(notices);
    }
    FsWatcher& w;
    std::mutex mu;
    std::vector<FsNotice> notices;
    std::thread thread;
};

}  // namespace

TEST(FsOpText, NamesFlagsInFixedOrder) {
    EXPECT_EQ(fsOpText(FsOp::None), "");
    EXPECT_EQ(fsOpText(FsOp::Write), "WRITE");
    EXPECT_EQ(fsOpText(FsOp::Chmod | FsOp::Create | FsOp::Rename), "CREATE|RENAME|CHMOD");
}

TEST(FsWatcher, ReportsEachKindOfChangeWithItsPath) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    auto w = watcher();
    ASSERT_FALSE(w->add(dir.path().string()));
    ASSERT_FALSE(w->add((dir / "sub").string()));
    Collector c(*w);

    const fs::path f = dir / "sub" / "a.wav";
    std::ofstream(f) << "x";
    EXPECT_TRUE(c.seen(f, FsOp::Create));
    std::ofstream(f, std::ios::app) << "more";
    EXPECT_TRUE(c.seen(f, FsOp::Write));
    // Windows has no mode bits to change; its attribute changes arrive as writes.
    if (std::string_view(hostOSName()) != "Windows") {
        fs::permissions(f, fs::perms::owner_exec, fs::perm_options::add);
        EXPECT_TRUE(c.seen(f, FsOp::Chmod));
    }
    const fs::path g = dir / "b.wav";
    fs::rename(f, g);
    // A move into another folder: inotify pairs the two names, Windows reports the old one removed.
    EXPECT_TRUE(c.seen(f, FsOp::Rename | FsOp::Remove));
    EXPECT_TRUE(c.seen(g, FsOp::Create));
    fs::remove(g);
    EXPECT_TRUE(c.seen(g, FsOp::Remove));
}

TEST(FsWatcher, NewFoldersAreWatchedOnlyWhenAskedFor) {
    for (bool follow : {false, true}) {
        TempDir dir;
        auto w = watcher(FsWatchOptions{50, follow});
        ASSERT_FALSE(w->add(dir.path().string()));
        Collector c(*w);
        fs::create_directories(dir / "new");
        ASSERT_TRUE(c.seen(dir / "new", FsOp::Create));
        const fs::path f = dir / "new" / "a.lss";
        std::ofstream(f) << "x";
        EXPECT_EQ(c.seen(f, FsOp::Create, follow ? 5000ms : 300ms), follow) << "follow " << follow;
    }
}

TEST(FsWatcher, AddingAMissingFolderFails) {
    TempDir dir;
    auto w = watcher();
    auto err = w->add((dir / "missing").string());
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find("missing"), std::string::npos) << err->message();
}

TEST(FsWatcher, FullBufferReportsOverflowInsteadOfBlocking) {
    TempDir dir;
    auto w = watcher(FsWatchOptions{2, false, 1ms});
    ASSERT_FALSE(w->add(dir.path().string()));
    for (int i = 0; i < 20; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << i;
    // Nobody reads for a while, so the reader has to drop events rather than wait.
    std::this_thread::sleep_for(300ms);
    auto first = w->next();
    ASSERT_TRUE(first);
    auto* err = std::get_if<Error>(&*first);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->kind(), kFsOverflow);
    EXPECT_NE(err->message().find("events dropped"), std::string::npos) << err->message();
    // The two buffered events are still delivered.
    for (int i = 0; i < 2; ++i) {
        auto n = w->next();
        ASSERT_TRUE(n);
        EXPECT_TRUE(std::holds_alternative<FsEvent>(*n));
    }
}

TEST(FsWatcher, CloseWakesAWaitingReader) {
    TempDir dir;
    auto w = watcher();
    ASSERT_FALSE(w->add(dir.path().string()));
    auto pending = std::async(std::launch::async, [&] { return w->next(); });
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    w->close();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    EXPECT_FALSE(w->next());
    EXPECT_TRUE(w->add(dir.path().string()));
}
