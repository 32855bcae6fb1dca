#pragma once
// The Windows registry, reduced to what the connector reads: string values of keys under HKCU/HKLM.
// On other hosts an INI stand-in file holds the keys (section "[HKCU\Software\...]", "Name = value").
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::platform {

enum class Hive { CurrentUser, LocalMachine };

class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    virtual Result<std::string> getString(std::string_view valueName) const = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Opens a key for reading values only.
    virtual Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, std::string_view keyPath) const = 0;
};

// The host's registry: the real one on Windows, the stand-in file elsewhere.
std::unique_ptr<Registry> systemRegistry();

// The stand-in file's path: LUMITROVE_REGISTRY, else $XDG_CONFIG_HOME/lumitrove/registry.ini,
// else ~/.config/lumitrove/registry.ini.
std::filesystem::path registryStandInPath();

// A registry read from an INI stand-in file (read afresh on every openKey).
std::unique_ptr<Registry> fileRegistry(std::filesystem::path path);

}  // namespace lumitrove::platform
