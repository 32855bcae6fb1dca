#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/lor/media_cache.hpp"

using namespace lumitrove;
using namespace lumitrove::lor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(IsAudioFile, ExtensionOfTheLastElementOnly) {
    struct Case {
        const char* name;
        bool want;
    } cases[] = {{"Song.MP3", true},   {"C:\\Music\\a.Flac", true}, {"x.wav", true},  {"x.ogg", true},
                 {"x.m4a", true},      {"Song.mp3.bak", false},    {"folder.mp3\\readme", false},
                 {"dir.mp3/readme", false}, {"track", false},      {".mp3", true}};
    for (const auto& c : cases) EXPECT_EQ(isAudioFile(c.name), c.want) << c.name;
}

namespace {

struct CacheFixture {
    ManualClock clock;
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    int hashed = 0;
    MediaCache cache{Logger(cap), clock, [this](const std::string& p) {
                         ++hashed;
                         return p.find("unreadable") != std::string::npos ? std::string() : "h-" + p;
                     }, 3};
};

}  // namespace

TEST(MediaCache, EvictsTheLeastRecentlyUsedBeforeAddingEvenForACachedPath) {
    CacheFixture f;
    f.cache.addToCache("a", 1);
    f.clock.advance(1s);
    f.cache.addToCache("b", 1);
    f.clock.advance(1s);
    f.cache.addToCache("c", 1);
    f.clock.advance(1s);
    ASSERT_TRUE(f.cache.getCacheEntry("a"));  // a is now the most recent
    f.cache.addToCache("d", 1);
    EXPECT_FALSE(f.cache.getCacheEntry("b"));
    EXPECT_TRUE(f.cache.getCacheEntry("a"));
    EXPECT_TRUE(f.cap->contains("DEBUG Evicted oldest cache entry key=b "));
    // Re-adding a cached path still evicts first, so a full cache ends one short.
    f.cache.addToCache("d", 1);
    EXPECT_EQ(f.cache.getCacheSize(), 2u);
    EXPECT_TRUE(f.cap->contains("DEBUG Evicted oldest cache entry key=c "));
}

TEST(MediaCache, UnreadableFilesLeaveNoEntryAndFindFileByHashScans) {
    CacheFixture f;
    f.cache.addToCache("unreadable.mp3", 1);
    EXPECT_EQ(f.cache.getCacheSize(), 0u);
    EXPECT_TRUE(f.cap->contains("WARN Failed to calculate hash for file file=unreadable.mp3 "));
    f.cache.addToCache("x.mp3", 1);
    EXPECT_EQ(f.cache.FindFileByHash("h-x.mp3"), "x.mp3");
    EXPECT_EQ(f.cache.FindFileByHash("nope"), "");
}

TEST(MediaCache, ExpiryKeepsWhatWasLookedUpWithinTheHour) {
    CacheFixture f;
    f.cache.addToCache("old", 1);
    f.cache.addToCache("used", 1);
    f.clock.advance(2min);
    ASSERT_TRUE(f.cache.getCacheEntry("used"));
    f.clock.advance(59min);  // old: 61 min since stored; used: 59 min since looked up
    // Finding a file or listing does not refresh an entry.
    EXPECT_EQ(f.cache.FindFileByHash("h-old"), "old");
    f.cache.snapshot();
    f.cache.cleanupExpiredEntries();
    EXPECT_FALSE(f.cache.getCacheEntry("old"));
    EXPECT_TRUE(f.cache.getCacheEntry("used"));
    EXPECT_TRUE(f.cap->contains("DEBUG Cleaned up expired cache entry key=old "));
}

TEST(MediaCache, BuildHashesExistingFilesAndLookUpOrAddGrowsOnDemand) {
    auto dir = fs::temp_directory_path() / ("lt-mc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "a.mp3") << "aaa";
    std::ofstream(dir / "b.mp3") << "bb";
    CacheFixture f;
    f.cache.buildMediaCache({{"s1.loredit", (dir / "a.mp3").string()},
                             {"s2.loredit", (dir / "missing.mp3").string()},
                             {"s3.loredit", ""}});
    EXPECT_TRUE(f.cap->contains("INFO LOR media cache built from sequence mappings audioMappings=3 filesAddedToCache=1 "));
    EXPECT_EQ(f.cache.getCacheEntry((dir / "a.mp3").string())->Size, 3);
    int before = f.hashed;
    EXPECT_EQ(f.cache.lookUpOrAdd((dir / "b.mp3").string()), "h-" + (dir / "b.mp3").string());
    EXPECT_EQ(f.cache.lookUpOrAdd((dir / "b.mp3").string()), "h-" + (dir / "b.mp3").string());
    EXPECT_EQ(f.hashed, before + 1);
    EXPECT_EQ(f.cache.lookUpOrAdd((dir / "missing.mp3").string()), "");
    fs::remove_all(dir);
}
