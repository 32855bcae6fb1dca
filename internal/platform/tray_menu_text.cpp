#include <charconv>

#include "internal/platform/tray_icon.hpp"

namespace lumitrove::platform {

std::string renderTrayEntry(size_t number, const TrayMenuEntry& entry) {
    std::string line = "  " + std::to_string(number) + ". " + entry.title;
    if (!entry.tooltip.empty()) line += "  (" + entry.tooltip + ")";
    if (!entry.enabled) line += "  [not selectable]";
    return line;
}

std::string renderTrayMenu(const std::string& tooltip, const std::vector<TrayMenuEntry>& menu) {
    std::string out = tooltip + "\n";
    size_t number = 0;
    for (const auto& e : menu) out += (e.separator ? std::string("  ----") : renderTrayEntry(++number, e)) + "\n";
    out += "Type an item's number and Enter.\n";
    return out;
}

Result<size_t> chooseTrayEntry(std::string_view line, const std::vector<TrayMenuEntry>& menu) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    size_t wanted = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), wanted);
    if (line.empty() || ec != std::errc() || end != line.data() + line.size() || wanted == 0)
        return Error("\"" + std::string(line) + "\" is not an item number");
    size_t number = 0;
    for (size_t i = 0; i < menu.size(); ++i) {
        if (menu[i].separator || ++number != wanted) continue;
        if (!menu[i].enabled) return Error("item " + std::to_string(wanted) + " cannot be chosen");
        return i;
    }
    return Error("there is no item " + std::to_string(wanted));
}

}  // namespace lumitrove::platform
