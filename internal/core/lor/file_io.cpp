#include "internal/core/lor/file_io.hpp"
#include "internal/platform/std_io.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace lumitrove::lor {

Result<int64_t> statFileSize(std::string_view path) {
    std::error_code ec;
    const std::filesystem::path p = platform::pathFromUtf8(path);
    const auto st = std::filesystem::status(p, ec);
    if (ec) return Error("stat " + std::string(path) + ": " + ec.message());
    if (std::filesystem::is_directory(st)) return Error("stat " + std::string(path) + ": is a directory");
    const auto size = std::filesystem::file_size(p, ec);
    if (ec) return Error("stat " + std::string(path) + ": " + ec.message());
    return static_cast<int64_t>(size);
}

Result<std::string> readWholeFile(std::string_view path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(platform::openForBinaryRead(path), &std::fclose);
    if (!f) return errnoError(errno, "open", path);
    std::string out;
    char buf[65536];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f.get());
        out.append(buf, n);
        if (n < sizeof buf) {
            if (std::ferror(f.get())) return errnoError(errno ? errno : EIO, "read", path);
            break;
        }
    }
    return out;
}

int64_t sizeLimitBytes(std::optional<int64_t> limitMB, int64_t defaultMB, int64_t* effectiveMB) {
    const int64_t mb = (limitMB && *limitMB >= 1) ? *limitMB : defaultMB;
    if (effectiveMB) *effectiveMB = mb;
    constexpr int64_t kMiB = 1048576;
    if (mb > INT64_MAX / kMiB) return INT64_MAX;
    return mb * kMiB;
}

}  // namespace lumitrove::lor
