#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "internal/platform/local_time.hpp"
#include "internal/platform/std_io.hpp"
#include "internal/platform/thread_priority.hpp"

namespace lumitrove::platform {

namespace {

// The errnoError wording, kept here because this file sits below the runtime library.
Error errnoText(int err, std::string_view op, std::string_view path) {
    return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err), "system_error");
}

}  // namespace

Result<int> openAppend(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errnoText(errno, "open", path.string());
    return fd;
}

bool writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void syncFile(int fd) { (void)::fsync(fd); }

void closeFile(int fd) {
    if (fd >= 0) ::close(fd);
}

void redirectStdStreams(int fd) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
}

std::FILE* openForBinaryRead(std::string_view utf8Path) { return std::fopen(std::string(utf8Path).c_str(), "rb"); }

Result<uint64_t> openFileSize(std::FILE* file) {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) return Error(std::string("stat: ") + std::strerror(errno), "system_error");
    return static_cast<uint64_t>(st.st_size);
}

LocalTime localTime(std::time_t t) {
    LocalTime out;
    localtime_r(&t, &out.tm);
    out.utcOffsetSeconds = out.tm.tm_gmtoff;
    return out;
}

void lowerCurrentThreadPriority() {
    // On Linux the nice value belongs to the thread (the kernel task), not the whole process; it
    // moves ten steps from wherever the process was started.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, tid, std::min(now + 10, 19));
}

std::optional<std::string> keepFullSpeedInBackground() { return std::nullopt; }

}  // namespace lumitrove::platform
