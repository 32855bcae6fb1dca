#include "internal/core/web/tail.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "internal/platform/utf8_path.hpp"

namespace lumitrove::web {

Result<std::vector<std::string>> tailLogFile(const std::filesystem::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return errnoError(errno ? errno : ENOENT, "open", platform::pathToUtf8(path));
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return Error("stat " + platform::pathToUtf8(path) + ": " + ec.message());

    // Blocks are read from the end towards the start and kept in reading order; `newlines` tells
    // how many pieces are known (newlines + 1), so reading stops as soon as more than n are.
    std::vector<std::string> blocks;
    std::size_t newlines = 0;
    std::uint64_t end = size;
    while (end > 0 && newlines < n) {
        std::uint64_t start = end > kTailBlockSize ? end - kTailBlockSize : 0;
        std::string block(static_cast<std::size_t>(end - start), '\0');
        in.seekg(static_cast<std::streamoff>(start));
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() != static_cast<std::streamsize>(block.size())) break;
        newlines += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
        blocks.push_back(std::move(block));
        end = start;
    }
    std::string data;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) data += *it;

    std::vector<std::string> pieces;
    std::size_t pos = 0;
    for (;;) {
        auto nl = data.find('\n', pos);
        if (nl == std::string::npos) {
            pieces.push_back(data.substr(pos));
            break;
        }
        pieces.push_back(data.substr(pos, nl - pos));
        pos = nl + 1;
    }
    if (pieces.size() > n) pieces.erase(pieces.begin(), pieces.end() - static_cast<std::ptrdiff_t>(n));
    return pieces;
}

}  // namespace lumitrove::web
