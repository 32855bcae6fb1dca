#include "internal/platform/registry.hpp"

namespace lumitrove::platform {

// Hosts without a registry read the stand-in file.
std::unique_ptr<Registry> systemRegistry() { return fileRegistry(registryStandInPath()); }

}  // namespace lumitrove::platform
