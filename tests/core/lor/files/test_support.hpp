#pragma once
// Temporary folders and files for the LOR file reader tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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
    std::string file(std::string_view name) const { return (path() / name).string(); }

    std::string write(std::string_view name, std::string_view content) const {
        const auto p = path() / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

}  // namespace lumitrove::lor::testing
