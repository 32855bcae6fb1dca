// Built in the Windows build only, never linked: each function converts narrow text to a path in
// a way the object check must see, the implicit ones included.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

bool existsByNarrowName(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(name, ec);
}

std::string readByNarrowName(const std::string& name) {
    std::ifstream in(name);
    std::string line;
    std::getline(in, line);
    return line;
}

bool openByNarrowName(const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}
