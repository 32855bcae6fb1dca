#pragma once
// UTF-8 helpers shared by the LOR readers: decoding that turns each bad byte into U+FFFD, and
// trimming of Unicode white space (U+FEFF, the byte-order mark, is not white space).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumitrove::lor {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at the start of s. A byte that does not begin a valid sequence (overlong
// forms, surrogates and values past U+10FFFF included) gives U+FFFD with a width of 1.
char32_t decodeUtf8(std::string_view s, size_t& width);
void appendUtf8(std::string& out, char32_t cp);
bool isUnicodeSpace(char32_t cp);
bool isValidUtf8(std::string_view s);
// Appends the code point at the start of s (U+FFFD for a bad byte) and returns the bytes used.
size_t appendSanitizedCodePoint(std::string& out, std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Trims Unicode white space from both ends (invalid bytes count as not white space).
std::string_view trimSpace(std::string_view s);
// Trims any of the given ASCII characters from both ends.
std::string_view trimChars(std::string_view s, std::string_view chars);

// An optional sign and decimal digits that fit in a signed 64-bit integer; nothing else.
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace lumitrove::lor
