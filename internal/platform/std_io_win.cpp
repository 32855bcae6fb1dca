#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <iostream>

#include "internal/platform/local_time.hpp"
#include "internal/platform/std_io.hpp"
#include "internal/platform/thread_priority.hpp"
#include "internal/platform/thread_priority_win.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

Result<int> openAppend(const std::filesystem::path& path) {
    // Append-only access makes every write go to the end of the file atomically, as O_APPEND
    // does, so the three handles the connector keeps on its log never overwrite each other.
    // Sharing delete lets the file be set aside while it is open.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::lastError("open", path.string());
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        CloseHandle(h);
        return Error("open " + path.string() + ": no free descriptor", "system_error");
    }
    return fd;
}

bool writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, 1u << 30));
        int n = _write(fd, p, chunk);
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void syncFile(int fd) { (void)_commit(fd); }

void closeFile(int fd) {
    if (fd >= 0) _close(fd);
}

void redirectStdStreams(int fd) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _dup2(fd, 1);
    _dup2(fd, 2);
    // Descriptors 1 and 2 now reach the file; the process's standard handles are for whoever
    // writes through the Windows API (and for the children that inherit them).
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
}

std::FILE* openForBinaryRead(std::string_view utf8Path) {
    HANDLE h = CreateFileW(win::widen(utf8Path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        errno = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME) ? ENOENT
                : code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION                               ? EACCES
                                                                                                               : EIO;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "rb");
    if (!f) _close(fd);
    return f;
}

Result<uint64_t> openFileSize(std::FILE* file) {
    LARGE_INTEGER size{};
    auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) return Error("stat: " + win::errorText(GetLastError()));
    return static_cast<uint64_t>(size.QuadPart);
}

LocalTime localTime(std::time_t t) {
    LocalTime out;
    localtime_s(&out.tm, &t);
    // The local fields read as if they were UTC, minus the instant itself: the zone's offset then.
    std::tm copy = out.tm;
    out.utcOffsetSeconds = static_cast<long>(_mkgmtime(&copy) - t);
    return out;
}

void lowerCurrentThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

PROCESS_POWER_THROTTLING_STATE fullSpeedThrottlingState() {
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    // A flag in the control mask and not in the state mask turns that throttling off; a flag in
    // neither would leave the choice to the system.
    state.ControlMask = PROCESS_POWER_THROTTLING_EXECUTION_SPEED | PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    state.StateMask = 0;
    return state;
}

std::optional<std::string> keepFullSpeedInBackground() {
    PROCESS_POWER_THROTTLING_STATE state = fullSpeedThrottlingState();
    if (SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state)) return std::nullopt;
    return win::errorText(GetLastError());
}

}  // namespace lumitrove::platform
