#pragma once
// The last lines of a (log) file, read backwards in blocks so a large file costs little.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::web {

inline constexpr std::size_t kTailBlockSize = 4096;

// The last n pieces of the file between "\n" characters; a file ending in "\n" has an empty last
// piece, and a line longer than a block comes back whole. Open or size failures are errors.
Result<std::vector<std::string>> tailLogFile(const std::filesystem::path& path, std::size_t n);

}  // namespace lumitrove::web
