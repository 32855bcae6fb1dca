#include "internal/core/lor/text_util.hpp"

#include <charconv>

namespace lumitrove::lor {

char32_t decodeUtf8(std::string_view s, size_t& width) {
    width = 1;
    if (s.empty()) return kReplacementChar;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return b0;
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        if (i >= s.size()) return false;
        const auto b = static_cast<unsigned char>(s[i]);
        return b >= lo && b <= hi;
    };
    auto cb = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return kReplacementChar;
        width = 2;
        return (static_cast<char32_t>(b0 & 0x1F) << 6) | cb(1);
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2)) return kReplacementChar;
        width = 3;
        return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cb(1) << 6) | cb(2);
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kReplacementChar;
        width = 4;
        return (static_cast<char32_t>(b0 & 0x07) << 18) | (cb(1) << 12) | (cb(2) << 6) | cb(3);
    }
    return kReplacementChar;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isUnicodeSpace(char32_t cp) {
    switch (cp) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t w;
        if (decodeUtf8(s.substr(i), w) == kReplacementChar && w == 1) return false;
        i += w;
    }
    return true;
}

size_t appendSanitizedCodePoint(std::string& out, std::string_view s) {
    size_t w;
    const char32_t cp = decodeUtf8(s, w);
    if (cp == kReplacementChar && w == 1)
        appendUtf8(out, cp);
    else
        out.append(s.substr(0, w));
    return w;
}

std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) i += appendSanitizedCodePoint(out, s.substr(i));
    return out;
}

namespace {
// Width of the white-space code point that ends at position end (exclusive), or 0.
size_t trailingSpaceWidth(std::string_view s) {
    for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
        if (w == 1 && static_cast<unsigned char>(s.back()) >= 0x80) continue;
        size_t got;
        const char32_t cp = decodeUtf8(s.substr(s.size() - w), got);
        if (got == w) return isUnicodeSpace(cp) ? w : 0;
    }
    return 0;
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        size_t w;
        const char32_t cp = decodeUtf8(s, w);
        if (!isUnicodeSpace(cp)) break;
        s.remove_prefix(w);
    }
    while (!s.empty()) {
        const size_t w = trailingSpaceWidth(s);
        if (w == 0) break;
        s.remove_suffix(w);
    }
    return s;
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
    const size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

std::optional<int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse as unsigned magnitude so that the most negative value fits.
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (neg) {
        if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - mag);
    }
    if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(mag);
}

}  // namespace lumitrove::lor
