#include "internal/core/lor/registry_value.hpp"

namespace lumitrove::lor {

Result<std::string> readLORRegistryValue(const platform::Registry& registry, std::string_view hive,
                                         std::string_view keyPath, std::string_view valueName) {
    platform::Hive h;
    if (hive == "HKCU") {
        h = platform::Hive::CurrentUser;
    } else if (hive == "HKLM") {
        h = platform::Hive::LocalMachine;
    } else {
        return Error("unsupported registry hive: " + std::string(hive));
    }
    auto key = registry.openKey(h, keyPath);
    if (!key) return key.error().wrap("failed to open registry key " + std::string(hive) + "\\" + std::string(keyPath));
    auto value = (*key)->getString(valueName);
    if (!value) return value.error().wrap("failed to read registry value " + std::string(valueName));
    return value;
}

}  // namespace lumitrove::lor
