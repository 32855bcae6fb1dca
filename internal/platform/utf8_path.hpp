#pragma once
// The one way between UTF-8 text and file system paths. Text in this program (settings, LOR's
// registry values and show files, logs, JSON) is UTF-8; a std::filesystem::path made from a narrow
// string is decoded in the ANSI code page on Windows, so a folder named "José" or "Ελλάδα" would
// not be found. Every path made from text goes through pathFromUtf8, and every path shown as text
// comes back through pathToUtf8; scripts/check-utf8-paths keeps it that way.
#include <filesystem>
#include <string>
#include <string_view>

namespace lumitrove::platform {

inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string pathToUtf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace lumitrove::platform
