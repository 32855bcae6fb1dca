#pragma once
// A notification-area icon with a menu.
#include <functional>
#include <string>
#include <string_view>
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
    // Notes for the program's log (the icon not added yet, added after a retry); may be unset.
    std::function<void(const std::string&)> log;
};

// Shows the icon and runs its loop on the calling thread until quit(). On Windows an icon the
// notification area refuses (early at log-on, or while Explorer restarts) is added again later:
// at growing intervals (1 s doubling to 30 s), and whenever a new notification area announces itself.
//
// Away from Windows the notification area is stood in for by the terminal: when standard input is
// a terminal, or LUMITROVE_TRAY_MENU=stdio is set, the menu is printed on standard output and an
// entry is chosen by typing its number (the end of input leaves the menu up until quit()).
Status runTrayIcon(const TrayIconSpec& spec);

// The terminal menu: a heading with the tooltip, then one line per entry; separators are rules,
// other entries are numbered from 1 in order, disabled ones marked.
std::string renderTrayMenu(const std::string& tooltip, const std::vector<TrayMenuEntry>& menu);
// One entry's line as renderTrayMenu writes it (number is its position among non-separators).
std::string renderTrayEntry(size_t number, const TrayMenuEntry& entry);
// The entry a typed line names (its number, blanks around it allowed): the entry's index in menu.
// Anything but a number, a number with no entry and a disabled entry are errors.
Result<size_t> chooseTrayEntry(std::string_view line, const std::vector<TrayMenuEntry>& menu);

}  // namespace lumitrove::platform
