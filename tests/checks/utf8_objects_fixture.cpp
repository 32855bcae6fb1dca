// Built in the Windows build only, never linked: the UTF-8 forms, which the object check must
// let pass.
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/platform/utf8_path.hpp"

using lumitrove::platform::pathFromUtf8;
using lumitrove::platform::pathToUtf8;

std::string readByUtf8Name(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path p = pathFromUtf8(name) / u8"logs" / u8"connector.log";
    if (!std::filesystem::exists(p, ec)) return pathToUtf8(p);
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}
