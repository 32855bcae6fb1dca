#include "internal/core/lor/path_rules.hpp"

#include <filesystem>

namespace lumitrove::lor {

namespace {

bool isSep(PathStyle s, char c) { return c == '/' || (s == PathStyle::Windows && c == '\\'); }
char sepOf(PathStyle s) { return s == PathStyle::Windows ? '\\' : '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string fromSlash(PathStyle s, std::string p) {
    if (s == PathStyle::Windows)
        for (auto& c : p)
            if (c == '/') c = '\\';
    return p;
}

}  // namespace

PathStyle hostPathStyle() {
    return std::filesystem::path::preferred_separator == '\\' ? PathStyle::Windows : PathStyle::Posix;
}

size_t volumeNameLength(PathStyle style, std::string_view p) {
    if (style != PathStyle::Windows) return 0;
    if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
    // UNC: two separators, a host name, a separator, a share name.
    if (p.size() >= 5 && isSep(style, p[0]) && isSep(style, p[1]) && !isSep(style, p[2]) && p[2] != '.') {
        size_t n = 3;
        while (n < p.size() && !isSep(style, p[n])) ++n;
        if (n < p.size()) {
            ++n;
            if (n < p.size() && !isSep(style, p[n])) {
                while (n < p.size() && !isSep(style, p[n])) ++n;
                return n;
            }
        }
    }
    return 0;
}

std::string normalizePath(PathStyle style, std::string_view path) {
    const size_t volLen = volumeNameLength(style, path);
    const std::string vol = fromSlash(style, std::string(path.substr(0, volLen)));
    const std::string_view rest = path.substr(volLen);
    if (rest.empty()) {
        if (volLen > 1 && isSep(style, path[0]) && isSep(style, path[1])) return vol;
        return std::string(path) + ".";
    }
    const char sep = sepOf(style);
    const bool rooted = isSep(style, rest[0]);
    const size_t n = rest.size();
    std::string out;
    size_t r = 0, dotdot = 0;
    if (rooted) {
        out += sep;
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (isSep(style, rest[r])) {
            ++r;
        } else if (rest[r] == '.' && (r + 1 == n || isSep(style, rest[r + 1]))) {
            ++r;
        } else if (rest[r] == '.' && r + 1 < n && rest[r + 1] == '.' && (r + 2 == n || isSep(style, rest[r + 2]))) {
            r += 2;
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && !isSep(style, out[w])) --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += sep;
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
            while (r < n && !isSep(style, rest[r])) out += rest[r++];
        }
    }
    if (out.empty()) out = ".";
    return vol + out;
}

std::string joinPath(PathStyle style, std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return "";
    if (a.empty()) return normalizePath(style, b);
    if (b.empty()) return normalizePath(style, a);
    std::string joined(a);
    // A bare drive joins without a separator: "C:" + "x" is the drive-relative "C:x".
    const bool bareDrive = style == PathStyle::Windows && a.size() == 2 && volumeNameLength(style, a) == 2;
    if (!bareDrive) joined += sepOf(style);
    joined += b;
    return normalizePath(style, joined);
}

std::string baseName(PathStyle style, std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && isSep(style, path.back())) path.remove_suffix(1);
    path = path.substr(volumeNameLength(style, path));
    size_t i = path.size();
    while (i > 0 && !isSep(style, path[i - 1])) --i;
    path = path.substr(i);
    if (path.empty()) return std::string(1, sepOf(style));
    return std::string(path);
}

bool isAbsolutePath(PathStyle style, std::string_view path) {
    if (style == PathStyle::Posix) return !path.empty() && path[0] == '/';
    const size_t l = volumeNameLength(style, path);
    if (l == 0) return false;
    if (l > 2) return true;  // UNC
    path = path.substr(l);
    return !path.empty() && isSep(style, path[0]);
}

Status validateFilePath(std::string_view path, PathStyle style) {
    const std::string clean = normalizePath(style, path);
    if (clean.find("..") != std::string::npos)
        return Error("path traversal detected: " + std::string(path));
    if (clean.size() > 4096) return Error("path too long: " + std::to_string(clean.size()) + " characters");
    const std::string name = baseName(style, clean);
    for (const char* bad : {"<", ">", "|", "?", "*", "\""}) {
        if (name.find(bad) != std::string::npos)
            return Error(std::string("filename contains invalid character '") + bad + "': " + name);
    }
    if (name.find(':') != std::string::npos) return Error("filename contains invalid character ':': " + name);
    return ok();
}

}  // namespace lumitrove::lor
