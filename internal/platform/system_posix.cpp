#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "internal/platform/program_args.hpp"
#include "internal/platform/system.hpp"

namespace lumitrove::platform {

bool isConsoleAvailable() {
    int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::vector<std::string> programArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::string> getEnv(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

std::filesystem::path programDataDir() {
    if (auto v = getEnv("ProgramData"); v && !v->empty()) return *v;
    if (::geteuid() == 0) return "/var/lib";
    if (auto x = getEnv("XDG_DATA_HOME"); x && !x->empty()) return *x;
    auto home = getEnv("HOME");
    return std::filesystem::path(home ? *home : ".") / ".local" / "share";
}

std::optional<std::filesystem::path> localAppDataDir() {
    if (auto v = getEnv("LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(*v);
    return std::nullopt;
}

std::optional<std::filesystem::path> userProfileDir() {
    if (auto v = getEnv("USERPROFILE"); v && !v->empty()) return std::filesystem::path(*v);
    return std::nullopt;
}

std::filesystem::path tempDir() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : p;
}

int processId() { return static_cast<int>(::getpid()); }

std::filesystem::path executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

const char* hostOSName() {
#if defined(__APPLE__)
    return "macOS";
#elif defined(__linux__)
    return "Linux";
#else
    return "POSIX";
#endif
}

}  // namespace lumitrove::platform
