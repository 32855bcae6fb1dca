#pragma once
// Temporary folders and files for the LOR file reader tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/core/lor/path_rules.hpp"
#include "internal/platform/std_io.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumitrove::lor::testing {

// The sample LOR installation; from the source tree this header lies in when run outside CTest.
inline std::filesystem::path fixtureRoot() {
    const char* src = std::getenv("LUMITROVE_SOURCE_DIR");
    const std::filesystem::path root =
        src ? std::filesystem::path(src)
            : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path();
    return (std::filesystem::absolute(root) / "tests" / "fixtures" / "lor").lexically_normal();
}

// The shared temporary folder, with the file helpers these tests use.
class TempDir : public lumitrove::testing::TempDir {
public:
    // The name under the folder in the host's own form ("C:\...\seq\A.lss" on Windows), as the
    // readers build it. Joined as text: a name such as "a:b.lss" must not become a drive.
    std::string file(std::string_view name) const {
        std::string out = platform::pathToUtf8(path()) + static_cast<char>(std::filesystem::path::preferred_separator);
        for (char c : name) out += c == '/' ? static_cast<char>(std::filesystem::path::preferred_separator) : c;
        return out;
    }

    std::string write(std::string_view name, std::string_view content) const {
        const auto p = path() / platform::pathFromUtf8(name);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return file(name);
    }
};

// The first text on a POSIX host, the second on Windows: LOR's files carry the host's own paths.
inline std::string onHost(std::string_view posix, std::string_view windows) {
    return std::string(hostPathStyle() == PathStyle::Windows ? windows : posix);
}

// The text as a JSON string's contents: Windows paths carry backslashes.
inline std::string jsonEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace lumitrove::lor::testing
