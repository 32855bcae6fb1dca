#include "internal/core/fpp/multisync.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace lumitrove::fpp {

namespace {

Error syntaxError(std::string_view text) { return Error("parsing \"" + std::string(text) + "\": invalid syntax"); }

// from_chars takes a leading '-' but not '+'; accept one '+' as well.
bool stripPlus(std::string_view& digits) {
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return false;
    }
    return !digits.empty();
}

std::vector<std::string_view> splitFields(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto pos = s.find('/');
        out.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return out;
        s.remove_prefix(pos + 1);
    }
}

}  // namespace

Result<int64_t> parseDecimalInt(std::string_view text) {
    std::string_view digits = text;
    if (!stripPlus(digits)) return syntaxError(text);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
    if (ec == std::errc::result_out_of_range) return Error("parsing \"" + std::string(text) + "\": value out of range");
    if (ec != std::errc() || end != digits.data() + digits.size()) return syntaxError(text);
    return v;
}

Result<float> parseFloat32(std::string_view text) {
    std::string_view digits = text;
    if (!stripPlus(digits)) return syntaxError(text);
    // Parsing straight at single precision rounds once, as the plug-in's number deserves.
    float v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) return Error("parsing \"" + std::string(text) + "\": value out of range");
    if (ec != std::errc() || end != digits.data() + digits.size()) return syntaxError(text);
    // A position of NaN or infinity would only confuse the cloud's player.
    if (!std::isfinite(v)) return syntaxError(text);
    return v;
}

Multisync parseMultisync(std::string_view datagram) {
    auto fields = splitFields(datagram);
    if (fields.size() < 2) return Rejected{Level::Warn, "Error parsing multisync message:", "msg", std::string(datagram)};
    std::string_view action = fields[0];
    std::string file(fields[1]);
    if (action == "SendMediaOpenPacket") return MediaCommand{std::move(file), "Open"};
    if (action == "SendMediaSyncStartPacket") return MediaCommand{std::move(file), "Start"};
    if (action == "SendMediaSyncStopPacket") return MediaCommand{std::move(file), "Stop"};
    if (action == "SendMediaSyncPacket") {
        if (fields.size() < 3)
            return Rejected{Level::Warn, "Error parsing SendMediaSyncPacket message:", "msg", std::string(datagram)};
        auto pos = parseFloat32(fields[2]);
        if (!pos) return Rejected{Level::Warn, "Error parsing float from unix socket", "Error", pos.error().message()};
        return MediaSync{std::move(file), *pos};
    }
    if (action == "SendPlaylistUpdate") {
        if (fields.size() < 4)
            return Rejected{Level::Warn, "Error parsing SendPlaylistUpdate message:", "msg", std::string(datagram)};
        auto index = parseDecimalInt(fields[3]);
        if (!index) return Rejected{Level::Warn, "Error parsing int from unix socket", "Error", index.error().message()};
        return PlaylistUpdate{std::move(file), std::string(fields[2]), *index};
    }
    return Rejected{Level::Warn, "Unknown Sync Action", "Action", std::string(action)};
}

}  // namespace lumitrove::fpp
