#pragma once
// Small file helpers for the LOR readers: size queries and whole-file reads with errors worded
// as "op path: reason".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::lor {

Result<int64_t> statFileSize(std::string_view path);
Result<std::string> readWholeFile(std::string_view path);
// limitMB × 1 MiB when given and at least 1, else defaultMB × 1 MiB; saturates instead of overflowing.
int64_t sizeLimitBytes(std::optional<int64_t> limitMB, int64_t defaultMB, int64_t* effectiveMB = nullptr);

}  // namespace lumitrove::lor
