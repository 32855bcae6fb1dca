#pragma once
// A notification-area icon with a menu.
#include <functional>
#include <string>
#include <vector>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::platform {

struct TrayMenuEntry {
    std::string title;
    std::string tooltip;
    bool separator = false;
    bool enabled = true;
    int id = -1;  // handed to onClick
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual void setEntry(size_t index, const std::string& title, const std::string& tooltip) = 0;
    // Ends the icon's loop; runTrayIcon returns.
    virtual void quit() = 0;
};

struct TrayIconSpec {
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    std::function<void(TrayIcon&)> onReady;
    std::function<void(int id)> onClick;
};

// Shows the icon and runs its loop on the calling thread until quit(); fails at once when the
// session has no place for icons.
Status runTrayIcon(const TrayIconSpec& spec);

}  // namespace lumitrove::platform
