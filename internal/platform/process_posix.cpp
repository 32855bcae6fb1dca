#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "internal/platform/process.hpp"

namespace lumitrove::platform {

namespace fs = std::filesystem;

std::string programFileName(std::string_view baseName) { return std::string(baseName); }

namespace {

std::vector<char*> argvOf(std::vector<std::string>& store) {
    std::vector<char*> v;
    for (auto& s : store) v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

bool readAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void writeAll(int fd, const void* buf, size_t n) {
    auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        p += r;
        n -= static_cast<size_t>(r);
    }
}

// In a forked child before exec: every descriptor above the standard three closes at exec. Sockets
// are opened without close-on-exec (the page's listener, the Art-Net port), and a program that
// inherited them, such as the connector's own successor after an update, would keep them open:
// its own bind of those ports would then fail for as long as it runs. Only async-signal-safe
// calls, as a forked child of a threaded program allows.
void closeOthersOnExec() {
#if defined(SYS_close_range)
    constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC, Linux 5.11
    if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
    rlimit lim{};
    long last = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) last = static_cast<long>(lim.rlim_cur);
    last = std::min(last, 65536L);
    for (int fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

Result<int> startDetached(const fs::path& program, const std::vector<std::string>& args, const fs::path& workDir) {
    std::vector<std::string> store{program.string()};
    store.insert(store.end(), args.begin(), args.end());
    auto argv = argvOf(store);
    std::string dir = workDir.string();

    // The middle child reports the grandchild's pid, then the grandchild reports an exec failure
    // (or nothing, when the close-on-exec pipe closes): the caller learns both without a zombie.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError(errno, "pipe");
    pid_t mid = ::fork();
    if (mid < 0) {
        int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return errnoError(e, "fork");
    }
    if (mid == 0) {
        ::close(fds[0]);
        pid_t pid = ::fork();
        if (pid != 0) {
            int32_t v = pid < 0 ? -1 : pid;
            writeAll(fds[1], &v, sizeof v);
            if (pid < 0) {
                int32_t e = errno;
                writeAll(fds[1], &e, sizeof e);
            }
            ::_exit(0);
        }
        ::setsid();
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            if (devnull > 2) ::close(devnull);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        closeOthersOnExec();
        int32_t e = 0;
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            e = errno;
        } else {
            ::execv(argv[0], argv.data());
            e = errno;
        }
        writeAll(fds[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(fds[1]);
    int32_t pid = -1, err = 0;
    bool gotPid = readAll(fds[0], &pid, sizeof pid);
    bool gotErr = gotPid && readAll(fds[0], &err, sizeof err);
    ::close(fds[0]);
    int st = 0;
    while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {}
    if (!gotPid) return Error("fork/exec " + program.string() + ": child failed to start");
    if (pid < 0) return errnoError(err, "fork/exec", program.string());
    if (gotErr) {
        return errnoError(err, "fork/exec", program.string());
    }
    return static_cast<int>(pid);
}

Result<CommandResult> runCommand(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> limit) {
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    auto argv = argvOf(store);
    int out[2], status[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return errnoError(errno, "pipe");
    if (::pipe2(status, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return errnoError(e, "pipe");
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {out[0], out[1], status[0], status[1]}) ::close(fd);
        return errnoError(e, "fork");
    }
    if (pid == 0) {
        // A process group of its own, so that a limit ends what the program started as well.
        if (limit) ::setpgid(0, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        closeOthersOnExec();
        ::execvp(argv[0], argv.data());
        int32_t e = errno;
        writeAll(status[1], &e, sizeof e);
        ::_exit(127);
    }
    if (limit) ::setpgid(pid, pid);  // also here: the child may not have run yet when we kill
    ::close(out[1]);
    ::close(status[1]);
    int32_t execErr = 0;
    bool failed = readAll(status[0], &execErr, sizeof execErr);
    ::close(status[0]);
    CommandResult r;
    int st = 0;
    bool reaped = false;
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + limit.value_or(std::chrono::milliseconds(0));
    bool ended = false;  // the group has been killed; what still holds the output left it
    char buf[4096];
    for (;;) {
        if (limit && !failed) {
            // Short waits, so the program's own end is noticed while something it started still
            // holds the output open.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{out[0], POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100)));
            if (ready < 0 && errno != EINTR) break;
            if (!ended && !reaped && ::waitpid(pid, &st, WNOHANG) == pid) reaped = true;
            bool late = Clock::now() >= deadline;
            if (!ended && (reaped || late)) {
                r.timedOut = !reaped;
                ::kill(-pid, SIGKILL);  // the program's group: itself when late, and its leftovers
                ended = true;
                deadline = Clock::now() + std::chrono::seconds(2);
            } else if (ended && late) {
                break;  // a process that left the group still holds the output: not waited for
            }
            if (ready <= 0) continue;
        }
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        r.output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // A program may close its output and run on: the limit holds for that too.
    while (limit && !failed && !reaped && !ended) {
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            reaped = true;
        } else if (Clock::now() >= deadline) {
            r.timedOut = true;
            ::kill(-pid, SIGKILL);
            ended = true;
        } else {
            ::poll(nullptr, 0, 50);
        }
    }
    if (!reaped) {
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    }
    if (failed) return errnoError(execErr, "exec", program);
    r.exitStatus = WIFEXITED(st) && !r.timedOut ? WEXITSTATUS(st) : -1;
    return r;
}

namespace {

// The program a process runs: the target of /proc/<pid>/exe, else the first word of its command
// line (for processes of other users whose exe link cannot be read).
std::string processProgramName(const fs::path& procDir) {
    std::error_code ec;
    auto exe = fs::read_symlink(procDir / "exe", ec);
    if (!ec) {
        auto name = exe.filename().string();
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
        return name;
    }
    std::ifstream in(procDir / "cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return fs::path(first).filename().string();
}

}  // namespace

CommandResult endProcessesByName(const std::string& programName, bool force, std::optional<uint32_t> session) {
    std::string output;
    bool found = false, failed = false;
    std::error_code ec;
    pid_t self = ::getpid();
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        if (processProgramName(entry.path()) != programName) continue;
        // The owner's user id stands in for the session here.
        struct stat st {};
        if (session && (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != *session)) continue;
        found = true;
        if (::kill(pid, force ? SIGKILL : SIGTERM) == 0) {
            output += "SUCCESS: Sent termination signal to the process \"" + programName + "\" with PID " + name + ".\n";
        } else {
            failed = true;
            output += "ERROR: The process \"" + programName + "\" with PID " + name + " could not be terminated: " +
                      std::strerror(errno) + "\n";
        }
    }
    if (!found) return {128, "ERROR: The process \"" + programName + "\" not found.\n"};
    return {failed ? 1 : 0, output};
}

}  // namespace lumitrove::platform
