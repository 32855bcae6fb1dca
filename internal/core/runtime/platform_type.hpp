#pragma once
#include <string_view>

namespace lumitrove {

// The show player served, chosen once at start.
enum class PlatformType : int { FPP = 0, XSchedule = 1, LOR = 2 };

constexpr std::string_view platformName(PlatformType p) {
    switch (p) {
        case PlatformType::FPP: return "FPP";
        case PlatformType::XSchedule: return "xSchedule";
        case PlatformType::LOR: return "LOR";
    }
    return "Unknown";
}

}  // namespace lumitrove
