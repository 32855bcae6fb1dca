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

class TempDir {
public:
    TempDir() : path_(lumitrove::testing::makeTempDir("lor-files-")) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(std::string_view name) const { return (path_ / name).string(); }

    std::string write(std::string_view name, std::string_view content) const {
        const auto p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

private:
    std::filesystem::path path_;
};

}  // namespace lumitrove::lor::testing
