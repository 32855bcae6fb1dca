#include "internal/core/lor/path_rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace lumitrove::lor {
namespace {

struct NormCase {
    PathStyle style;
    std::string in, want;
};

TEST(PathRules, NormalizeBothStyles) {
    const NormCase cases[] = {
        {PathStyle::Posix, "", "."},
        {PathStyle::Posix, "a//b/./c/", "a/b/c"},
        {PathStyle::Posix, "/a/b/../../../c", "/c"},
        {PathStyle::Posix, "../a/../../b", "../../b"},
        {PathStyle::Posix, "a/..", "."},
        {PathStyle::Posix, "a\\b", "a\\b"},  // a backslash is an ordinary character on POSIX
        {PathStyle::Windows, "C:/Shows//Holiday/./a.lss", "C:\\Shows\\Holiday\\a.lss"},
        {PathStyle::Windows, "C:\\Shows\\..\\..\\a.lss", "C:\\a.lss"},
        {PathStyle::Windows, "C:", "C:."},
        {PathStyle::Windows, "C:a\\..\\..\\b", "C:..\\b"},
        {PathStyle::Windows, "\\\\host\\share\\x\\..\\y", "\\\\host\\share\\y"},
        {PathStyle::Windows, "//host/share", "\\\\host\\share"},
        {PathStyle::Windows, "Shows/a.lss", "Shows\\a.lss"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizePath(c.style, c.in), c.want) << c.in;
}

TEST(PathRules, JoinBaseAndAbsolute) {
    EXPECT_EQ(joinPath(PathStyle::Posix, "/srv/lor", "Shows/../a.lss"), "/srv/lor/a.lss");
    EXPECT_EQ(joinPath(PathStyle::Posix, "", "a"), "a");
    EXPECT_EQ(joinPath(PathStyle::Posix, "", ""), "");
    EXPECT_EQ(joinPath(PathStyle::Windows, "C:\\LOR", "Sequences/Carol.loredit"), "C:\\LOR\\Sequences\\Carol.loredit");
    EXPECT_EQ(joinPath(PathStyle::Windows, "C:", "x"), "C:x");

    EXPECT_EQ(baseName(PathStyle::Windows, "C:\\Shows\\Holiday.lss"), "Holiday.lss");
    EXPECT_EQ(baseName(PathStyle::Windows, "C:/Audio/Carol.mp3/"), "Carol.mp3");
    EXPECT_EQ(baseName(PathStyle::Posix, "C:\\Shows\\Holiday.lss"), "C:\\Shows\\Holiday.lss");
    EXPECT_EQ(baseName(PathStyle::Posix, "/"), "/");
    EXPECT_EQ(baseName(PathStyle::Posix, ""), ".");

    struct AbsCase {
        PathStyle style;
        const char* path;
        bool abs;
    };
    const AbsCase abs[] = {
        {PathStyle::Posix, "/a", true},      {PathStyle::Posix, "a/b", false},
        {PathStyle::Posix, "C:\\a", false},  {PathStyle::Windows, "C:\\a", true},
        {PathStyle::Windows, "c:/a", true},  {PathStyle::Windows, "C:a", false},
        {PathStyle::Windows, "\\a", false},  {PathStyle::Windows, "\\\\host\\share", true},
        {PathStyle::Windows, "/a", false},   {PathStyle::Windows, "Shows\\a.lss", false},
    };
    for (const auto& c : abs) EXPECT_EQ(isAbsolutePath(c.style, c.path), c.abs) << c.path;
}

// The host's rule set agrees with the host's own idea of an absolute path.
TEST(PathRules, HostStyleMatchesTheHost) {
    for (const char* p : {"/a", "a/b", "C:\\a", "c:/a", "C:a", "\\a", "Shows\\a.lss", ""})
        EXPECT_EQ(isAbsolutePath(hostPathStyle(), p), std::filesystem::path(p).is_absolute()) << p;
}

struct ValidateCase {
    PathStyle style;
    std::string path;
    std::string error;  // empty: accepted
};

TEST(PathRules, ValidateFilePath) {
    const ValidateCase cases[] = {
        {PathStyle::Windows, "C:\\Shows\\Holiday.lss", ""},
        {PathStyle::Windows, "C:\\Shows\\sub\\..\\Holiday.lss", ""},
        {PathStyle::Windows, "..\\Holiday.lss", "path traversal detected: ..\\Holiday.lss"},
        {PathStyle::Windows, "C:\\Shows\\a..b.lss", "path traversal detected: C:\\Shows\\a..b.lss"},
        {PathStyle::Windows, "C:\\Shows\\a<b>.lss", "filename contains invalid character '<': a<b>.lss"},
        {PathStyle::Windows, "C:\\Shows\\a|b?.lss", "filename contains invalid character '|': a|b?.lss"},
        {PathStyle::Windows, "C:\\Shows\\a\"b.lss", "filename contains invalid character '\"': a\"b.lss"},
        {PathStyle::Windows, "C:\\Shows\\a:b.lss", "filename contains invalid character ':': a:b.lss"},
        {PathStyle::Windows, "C:\\Sh*ws\\a.lss", ""},  // only the file name is tested for characters
        {PathStyle::Posix, "/srv/lor/Holiday.lss", ""},
        {PathStyle::Posix, "/srv/lor/../../etc/passwd", ""},  // resolved lexically, no ".." left
        {PathStyle::Posix, "../etc/passwd", "path traversal detected: ../etc/passwd"},
        {PathStyle::Posix, "C:\\Shows\\a.lss", "filename contains invalid character ':': C:\\Shows\\a.lss"},
    };
    for (const auto& c : cases) {
        const auto err = validateFilePath(c.path, c.style);
        if (c.error.empty())
            EXPECT_FALSE(err) << c.path << ": " << err->message();
        else
            EXPECT_EQ(err ? err->message() : "<accepted>", c.error);
    }
}

TEST(PathRules, ValidateLengthLimitCountsNormalisedBytes) {
    const std::string ok = "/" + std::string(4095, 'a');
    EXPECT_FALSE(validateFilePath(ok, PathStyle::Posix));
    const std::string tooLong = "/" + std::string(4096, 'a');
    ASSERT_TRUE(validateFilePath(tooLong, PathStyle::Posix));
    EXPECT_EQ(validateFilePath(tooLong, PathStyle::Posix)->message(), "path too long: 4097 characters");
    // Redundant separators vanish before the length is measured.
    EXPECT_FALSE(validateFilePath("//" + std::string(4095, 'a'), PathStyle::Posix));
}

}  // namespace
}  // namespace lumitrove::lor
