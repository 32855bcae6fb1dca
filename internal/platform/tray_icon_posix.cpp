#ifndef _WIN32
#include "internal/platform/system.hpp"
#include "internal/platform/tray_icon.hpp"

namespace lumitrove::platform {

Status runTrayIcon(const TrayIconSpec&) {
    auto display = getEnv("DISPLAY"), wayland = getEnv("WAYLAND_DISPLAY");
    if ((!display || display->empty()) && (!wayland || wayland->empty())) {
        return Error("no desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set, so there is no notification area");
    }
    return Error("this build has no notification-area icon for this desktop (AppIndicator support is not built in)");
}

}  // namespace lumitrove::platform
#endif
