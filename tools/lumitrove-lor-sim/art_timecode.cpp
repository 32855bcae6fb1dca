#include "tools/lumitrove-lor-sim/art_timecode.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace lumitrove::lorsim {

std::optional<FrameRate> parseFrameRate(std::string_view text) {
    if (text == "24") return FrameRate{0, 24, 1, "24"};
    if (text == "25") return FrameRate{1, 25, 1, "25"};
    if (text == "29.97") return FrameRate{2, 30000, 1001, "29.97"};
    if (text == "30") return FrameRate{3, 30, 1, "30"};
    return std::nullopt;
}

std::string Timecode::text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u:%02u", unsigned(hours), unsigned(minutes), unsigned(seconds),
                  unsigned(frames));
    return buf;
}

double frameSeconds(std::uint64_t frame, const FrameRate& rate) {
    return static_cast<double>(frame) * rate.den / rate.num;
}

std::uint64_t frameAtOrBefore(double seconds, const FrameRate& rate) {
    if (!(seconds > 0)) return 0;
    // A small tolerance so that 20.0 s at 30 fps is frame 600, not 599 after rounding noise.
    return static_cast<std::uint64_t>(std::floor(seconds * rate.num / rate.den + 1e-9));
}

Timecode timecodeAtFrame(std::uint64_t frame, const FrameRate& rate) {
    const std::uint64_t second = frame * rate.den / rate.num;
    const std::uint64_t firstOfSecond = (second * rate.num + rate.den - 1) / rate.den;
    Timecode tc;
    tc.frames = static_cast<std::uint8_t>(frame - firstOfSecond);
    tc.seconds = static_cast<std::uint8_t>(second % 60);
    tc.minutes = static_cast<std::uint8_t>(second / 60 % 60);
    tc.hours = static_cast<std::uint8_t>(second / 3600 % 24);
    return tc;
}

std::array<std::uint8_t, kArtTimeCodeSize> encodeArtTimeCode(const Timecode& tc, std::uint8_t type) {
    return {'A', 'r', 't', '-', 'N', 'e', 't', 0,
            0x00, 0x97,  // OpCode 0x9700, low byte first
            0, 14,       // protocol version 14, high byte first
            0, 0,        // filler, stream id
            tc.frames, tc.seconds, tc.minutes, tc.hours, type};
}

bool isLoopback(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

Result<Target> parseLoopbackTarget(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return Error("target " + std::string(text) + ": missing ']'", "usage");
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return Error("target " + std::string(text) + ": expected ':' after ']'", "usage");
            port = rest.substr(1);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos &&
                                                   text.find(':') == colon) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    Target target;
    if (!port.empty() || (text.size() && text.back() == ':')) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
            return Error("target " + std::string(text) + ": bad port", "usage");
        target.port = static_cast<std::uint16_t>(value);
    }
    // Names other than localhost are not resolved: a resolver could lead anywhere.
    if (host == "localhost") {
        target.address = boost::asio::ip::address_v4::loopback();
        return target;
    }
    boost::system::error_code ec;
    target.address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return Error("target " + std::string(text) + ": not a numeric IP address", "usage");
    if (!isLoopback(target.address))
        return Error("refusing to send timecode to " + std::string(text) +
                         ": only loopback targets (127.0.0.0/8, ::1) are allowed",
                     "refused");
    return target;
}

}  // namespace lumitrove::lorsim
