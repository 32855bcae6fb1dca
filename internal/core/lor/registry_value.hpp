#pragma once
// Reading LOR's registry values, with the errors start-up and the LOR bridge report.
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"
#include "internal/platform/registry.hpp"

namespace lumitrove::lor {

inline constexpr std::string_view kLORRegistryKey = "Software\\Light-O-Rama\\Shared";

// hive is "HKCU" or "HKLM"; anything else is refused.
Result<std::string> readLORRegistryValue(const platform::Registry& registry, std::string_view hive,
                                         std::string_view keyPath, std::string_view valueName);

}  // namespace lumitrove::lor
