#pragma once
// How a service's recovery reaches the Windows service manager, apart from the call itself, so the
// exact structures passed can be checked on a host (Wine) that accepts them and stores nothing.
#include <windows.h>

#include <functional>

#include "internal/platform/services.hpp"

namespace lumitrove::platform::win {

// The rights the service's handle needs: changing its configuration, and starting it, without
// which the service manager refuses restart actions (ERROR_ACCESS_DENIED).
inline constexpr DWORD kServiceRecoveryAccess = SERVICE_CHANGE_CONFIG | SERVICE_START;

// One ChangeServiceConfig2W call: its information level and structure; returns the call's error
// code, 0 on success.
using ServiceConfigWriter = std::function<DWORD(DWORD level, void* info)>;

// Makes the calls for `recovery` through `write`, in this order: the failure actions (any earlier
// reboot message and failure command are cleared), the flag that applies them also when the
// service stops itself with an error, and delayed automatic start. Only the first must succeed;
// the text says which of the others the host refused.
Result<std::string> applyServiceRecovery(const ServiceRecovery& recovery, const ServiceConfigWriter& write);

}  // namespace lumitrove::platform::win
