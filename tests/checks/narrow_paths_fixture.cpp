// Read by the source rules, never built. Every line marked "flag" makes or opens a path from
// narrow text and must be reported; no other line may be.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/platform/utf8_path.hpp"

namespace fs = std::filesystem;
using lumitrove::platform::pathFromUtf8;
using lumitrove::platform::pathToUtf8;

std::string paths(const std::string& name, const fs::path& dir) {
    fs::path a = fs::path(name);  // flag
    std::filesystem::path c(name.substr(1));  // flag
    fs::path d = dir / "logs";  // flag
    fs::path e = dir / u8"logs";
    d /= "more";  // flag
    std::string shown = dir.string();  // flag
    std::string generic = dir.generic_string();  // flag
    const fs::path* at = &dir;
    std::string pointed = at->string();  // flag
    std::FILE* f = std::fopen(name.c_str(), "rb");  // flag
    if (f) std::fclose(f);
    std::ifstream in(name.c_str());  // flag
    std::ifstream fine(pathFromUtf8(name));
    fs::path g = fs::path(u8"lumitrove") / pathFromUtf8(name);
    const std::string url = "wss://127.0.0.1/connector/";
    const std::string ratio = "1 / 2";
    return shown + generic + pointed + url + ratio + pathToUtf8(a / c / d / e / g);
}
