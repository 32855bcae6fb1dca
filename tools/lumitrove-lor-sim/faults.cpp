/*
 * Turns the text of the fault options into checked values and decides which packets to leave out.
 * The parsers share one strict number reader and return nullopt for text or ranges they reject.
 * The drop decision keeps no state between calls: the packet index and the share settle it alone.
 */
#include "tools/lumitrove-lor-sim/faults.hpp"

#include <charconv>
#include <cmath>
#include <utility>

namespace lumitrove::lorsim {

namespace {

std::optional<double> decimal(std::string_view text) {
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::pair<double, double>> pair(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto a = decimal(text.substr(0, colon));
    auto b = decimal(text.substr(colon + 1));
    if (!a || !b || *a < 0) return std::nullopt;
    return std::pair{*a, *b};
}

}  // namespace

std::optional<Stall> parseStall(std::string_view text) {
    auto p = pair(text);
    if (!p || !(p->second > 0) || p->second > 3600) return std::nullopt;
    return Stall{p->first, p->second};
}

std::optional<Jump> parseJump(std::string_view text) {
    auto p = pair(text);
    if (!p || p->second == 0) return std::nullopt;
    return Jump{p->first, p->second};
}

std::optional<double> parseDropShare(std::string_view text) {
    auto v = decimal(text);
    if (!v || *v < 0 || *v >= 1) return std::nullopt;
    return *v;
}

// With a share of 0.25, index 3 is dropped because floor(4 * 0.25) = 1 exceeds floor(3 * 0.25) =
// 0; the next drop is index 7.
bool droppedPacket(std::uint64_t index, double share) {
    if (share <= 0) return false;
    // Packet i is dropped when the running count of drops owed steps up at it.
    return std::floor(double(index + 1) * share) > std::floor(double(index) * share);
}

}  // namespace lumitrove::lorsim
