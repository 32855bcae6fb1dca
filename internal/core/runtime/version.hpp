#pragma once
#include <string_view>

namespace lumitrove {
// Carried by every deliverable, logged at start, reported by the status API, compared by updates.
inline constexpr std::string_view kProductVersion = "1.3.3";
}  // namespace lumitrove
