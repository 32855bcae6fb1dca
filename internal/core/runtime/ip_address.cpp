#include "internal/core/runtime/ip_address.hpp"

#include <array>
#include <string>

namespace lumitrove {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::array<unsigned char, 4>> parseV4(std::string_view s) {
    std::array<unsigned char, 4> out{};
    size_t part = 0, i = 0;
    while (part < 4) {
        const size_t start = i;
        unsigned value = 0;
        while (i < s.size() && isDigit(s[i]) && i - start < 3) value = value * 10 + unsigned(s[i++] - '0');
        const size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        out[part++] = static_cast<unsigned char>(value);
        if (part < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

std::optional<std::array<unsigned char, 16>> parseV6(std::string_view s) {
    std::array<unsigned char, 16> out{};
    size_t n = 0;                 // bytes written
    std::optional<size_t> gap;    // where "::" stood, in bytes
    size_t i = 0;
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        gap = 0;
        i = 2;
    } else if (!s.empty() && s[0] == ':') {
        return std::nullopt;
    }
    while (i < s.size()) {
        // An embedded IPv4 address ends the text.
        const size_t end = s.find(':', i);
        const std::string_view group = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
            if (n + 4 > 16) return std::nullopt;
            auto v4 = parseV4(group);
            if (!v4) return std::nullopt;
            for (unsigned char b : *v4) out[n++] = b;
            i = s.size();
            break;
        }
        if (group.empty() || group.size() > 4 || n + 2 > 16) return std::nullopt;
        unsigned value = 0;
        for (char c : group) {
            const int h = hexValue(c);
            if (h < 0) return std::nullopt;
            value = value * 16 + unsigned(h);
        }
        out[n++] = static_cast<unsigned char>(value >> 8);
        out[n++] = static_cast<unsigned char>(value);
        i += group.size();
        if (i == s.size()) break;
        ++i;  // the ':'
        if (i < s.size() && s[i] == ':') {
            if (gap) return std::nullopt;
            gap = n;
            ++i;
        } else if (i == s.size()) {
            return std::nullopt;  // a single trailing ':'
        }
    }
    if (gap) {
        if (n == 16) return std::nullopt;  // "::" must stand for at least one group
        std::array<unsigned char, 16> moved{};
        for (size_t k = 0; k < *gap; ++k) moved[k] = out[k];
        const size_t tail = n - *gap;
        for (size_t k = 0; k < tail; ++k) moved[16 - tail + k] = out[*gap + k];
        return moved;
    }
    if (n != 16) return std::nullopt;
    return out;
}

}  // namespace

std::optional<boost::asio::ip::address> parseIPAddress(std::string_view text) {
    if (text.find(':') == std::string_view::npos) {
        auto v4 = parseV4(text);
        if (!v4) return std::nullopt;
        return boost::asio::ip::address(boost::asio::ip::address_v4(*v4));
    }
    const size_t pct = text.find('%');
    auto v6 = parseV6(text.substr(0, pct));
    if (!v6) return std::nullopt;
    if (pct == std::string_view::npos) return boost::asio::ip::address(boost::asio::ip::address_v6(*v6));
    if (pct + 1 == text.size()) return std::nullopt;
    // The zone names a host interface: the host's parser turns a name into its index.
    boost::system::error_code ec;
    auto withZone = boost::asio::ip::make_address_v6(std::string(text), ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::address(withZone);
}

}  // namespace lumitrove
