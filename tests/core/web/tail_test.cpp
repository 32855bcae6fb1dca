#include <gtest/gtest.h>

#include "internal/core/web/tail.hpp"
#include "tests/core/web/web_test_util.hpp"

namespace lumitrove::web {
namespace {

std::string numbered(int count, bool trailingNewline, std::size_t width = 0) {
    std::string s;
    for (int i = 1; i <= count; ++i) {
        std::string line = "line " + std::to_string(i);
        if (line.size() < width) line += std::string(width - line.size(), 'x');
        s += line;
        if (i < count || trailingNewline) s += '\n';
    }
    return s;
}

std::vector<std::string> splitAll(const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        auto nl = s.find('\n', pos);
        if (nl == std::string::npos) {
            out.push_back(s.substr(pos));
            return out;
        }
        out.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
}

std::vector<std::string> lastOf(const std::vector<std::string>& v, std::size_t n) {
    return v.size() <= n ? v : std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

TEST(TailLogFile, MatchesSplittingTheWholeFile) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t n;
    };
    std::string longLine(10000, 'L');
    const Case cases[] = {
        {"empty file", "", 100},
        {"one line without newline", "only", 100},
        {"ending with newline", "a\nb\n", 100},
        {"ten lines", numbered(10, false), 100},
        {"exactly n pieces", numbered(100, false), 100},
        {"more than n within one block", numbered(300, true), 100},
        {"lines across many blocks", numbered(2000, false, 120), 100},
        {"line longer than a block at the end", numbered(5, true) + longLine, 100},
        {"line longer than a block among the last", numbered(50, true) + longLine + "\n" + numbered(20, false), 100},
        {"line longer than a block is the first kept", longLine + "\n" + numbered(99, false), 100},
        {"newline right at a block boundary", std::string(4095, 'a') + "\n" + std::string(4096, 'b'), 1},
        {"small n", numbered(50, true), 3},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.write("log.txt", c.content);
        auto got = tailLogFile(path, c.n);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, lastOf(splitAll(c.content), c.n));
    }
}

TEST(TailLogFile, MissingFileIsAnError) {
    testing::TempDir dir;
    EXPECT_FALSE(tailLogFile(dir.path() / "absent.log", 100).ok());
}

}  // namespace
}  // namespace lumitrove::web
