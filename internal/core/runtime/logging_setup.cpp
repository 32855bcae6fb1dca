#include "internal/core/runtime/logging_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "internal/core/runtime/version.hpp"
#include "internal/platform/system.hpp"

namespace lumitrove {

namespace fs = std::filesystem;

namespace {

std::string nowRFC3339() { return formatRFC3339Local(std::chrono::system_clock::now()); }

int openAppend(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }

void writeAll(int fd, std::string_view s) { fdWriter(fd)(s); }

// Appends one note to a file, closing it again.
void appendNote(const fs::path& p, std::string_view text) {
    int fd = openAppend(p);
    if (fd < 0) return;
    writeAll(fd, text);
    ::close(fd);
}

Status makeLogDir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
    return ok();
}

std::string bracketList(const std::vector<std::string>& v, size_t from) {
    std::string s = "[";
    for (size_t i = from; i < v.size(); ++i) {
        if (i > from) s += " ";
        s += v[i];
    }
    return s + "]";
}

// Points standard output and standard error at fd.
void redirectStdStreams(int fd) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
}

std::string modeString(fs::perms p, bool dir) {
    std::string s = dir ? "d" : "-";
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        bool set = (static_cast<unsigned>(p) >> (8 - i)) & 1U;
        s += set ? rwx[i] : '-';
    }
    return s;
}

std::string stampNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

std::string programPath(const std::vector<std::string>& args) {
    auto exe = platform::executablePath();
    if (!exe.empty()) return exe.string();
    return args.empty() ? std::string() : args[0];
}

}  // namespace

fs::path logDirectory() { return platform::programDataDir() / "Lumitrove" / "LOR" / "logs"; }

void printLine(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::cout.flush();
    fdWriter(1)(s);
}

LogSystem::LogSystem() : dir_(logDirectory()), plain_(2), level_(std::make_shared<LevelVar>(Level::Info)) {
    // Until the files are set up, records go to standard error in the connector's own form.
    logger_.setHandler(std::make_shared<CustomHandler>(level_, fdWriter(2)));
}

void LogSystem::setupAtLoad(const std::vector<std::string>& args) {
    setupLORWindowsLogging(args);
    setupLogging(args);
    startupRecord();
}

void LogSystem::setupLORWindowsLogging(const std::vector<std::string>& args) {
    fs::path logPath = dir_ / "connector.log";
    (void)makeLogDir(dir_);
    std::string header = "\n=== Lumitrove LOR Connector Started at " + nowRFC3339() + " ===\nConsole: " +
                         (platform::isConsoleAvailable() ? "true" : "false") + ", Args: " + bracketList(args, 0) +
                         "\n";
    int fd = openAppend(logPath);
    if (fd < 0) {
        Error e = errnoError(errno, "open", logPath.string());
        appendNote(platform::tempDir() / "lumitrove-lor-startup-error.log",
                   "Failed to open log file " + logPath.string() + ": " + e.message() + "\n");
        return;
    }
    windowsLogFd_ = fd;
    writeAll(fd, header);
    ::fsync(fd);
    redirectStdStreams(fd);
    plain_.setFd(fd);
    logger_.setHandler(std::make_shared<TextHandler>(Level::Debug, fdWriter(fd)));
    logger_.info("Windows LOR logging initialized", "logPath", logPath.string(), "pid", platform::processId(),
                 "executable", programPath(args));
    writeAll(fd, "Direct write test - if you see this, file logging is working\n");
    ::fsync(fd);
    plain_.setFd(fd);
}

void LogSystem::setupLogging(const std::vector<std::string>& args) {
    fs::path logPath = dir_ / "connector.log";
    if (auto err = makeLogDir(dir_)) {
        appendNote(platform::tempDir() / "lumitrove-mkdir-error.log",
                   "Failed to create log directory " + dir_.string() + ": " + err->message() + "\n");
    }
    int fd = openAppend(logPath);
    fs::path usedPath = logPath;
    if (fd < 0) {
        Error e = errnoError(errno, "open", logPath.string());
        std::string diag = "Time: " + nowRFC3339() + "\n";
        diag += "Failed to open " + logPath.string() + ": " + e.message() + "\n";
        diag += "Error type: " + e.kind() + "\n";
        std::error_code ec;
        auto st = fs::status(dir_, ec);
        if (ec || !fs::exists(st)) {
            diag += "Directory stat error: " + (ec ? ec.message() : std::string("no such file or directory")) + "\n";
        } else {
            bool isDir = fs::is_directory(st);
            diag += std::string("Directory exists: true, IsDir: ") + (isDir ? "true" : "false") +
                    ", Mode: " + modeString(st.permissions(), isDir) + "\n";
        }
        appendNote(platform::tempDir() / "lumitrove-log-error.log", diag);
        if (auto profile = platform::userProfileDir()) {
            usedPath = *profile / "lumitrove-connector.log";
            fd = openAppend(usedPath);
            if (fd >= 0) writeAll(fd, "NOTE: Using fallback log location due to error: " + e.message() + "\n");
        }
        if (fd < 0) return;
    }
    step2Fd_ = fd;
    std::string banner = "\n=== Lumitrove Connector Started ===\n";
    banner += "Time: " + nowRFC3339() + "\n";
    banner += "Executable: " + programPath(args) + "\n";
    banner += "Arguments: " + bracketList(args, 1) + "\n";
    banner += "PID: " + std::to_string(platform::processId()) + "\n";
    banner += std::string("Compiler: ") + "g++ " + __VERSION__ + ", C++ " + std::to_string(__cplusplus) +
              ", version " + std::string(kProductVersion) + "\n";
    banner += "================================\n\n";
    writeAll(fd, banner);
    ::fsync(fd);
    redirectStdStreams(fd);
    plain_.setFd(fd);
    plain_.print("Logging initialized to: " + usedPath.string());
}

void LogSystem::startupRecord() {
    (void)makeLogDir(dir_);
    fs::path startupPath = dir_ / "startup.log";
    fs::path logPath = dir_ / "connector.log";
    if (int sfd = openAppend(startupPath); sfd >= 0) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        std::string rec = "\n=== Executable started at " + nowRFC3339() + " ===\n";
        rec += "Executable: " + programPath({}) + "\n";
        rec += "PID: " + std::to_string(platform::processId()) + "\n";
        rec += "Working Dir: " + (ec ? std::string("unknown") : cwd.string()) + "\n";
        writeAll(sfd, rec);
        ::close(sfd);
    }
    std::string aside = logPath.string() + ".old_" + stampNow();
    int fd = openAppend(logPath);
    Error lastErr;
    if (fd < 0) {
        lastErr = errnoError(errno, "open", logPath.string());
        if (::rename(logPath.c_str(), aside.c_str()) == 0) {
            fd = openAppend(logPath);
            if (fd < 0) lastErr = errnoError(errno, "open", logPath.string());
        }
    }
    if (fd < 0) {
        int sfd = openAppend(startupPath);
        if (sfd < 0) return;
        writeAll(sfd, "Failed to open connector.log: " + lastErr.message() + "\n");
        if (::rename(logPath.c_str(), aside.c_str()) != 0)
            writeAll(sfd, "Also failed to rename old log: " + errnoError(errno, "rename", logPath.string()).message() + "\n");
        ::close(sfd);
        return;
    }
    step3Fd_ = fd;
    writeAll(fd, "\n=== Lumitrove LOR Connector Started at " + nowRFC3339() + " ===\n");
    writeAll(fd, "PID: " + std::to_string(platform::processId()) + ", Executable: " + programPath({}) + "\n");
    redirectStdStreams(fd);
    printLine("Logging initialized successfully");
}

void LogSystem::updateLogLevelFromConfig(const Settings& settings) {
    std::shared_lock lock(settings.mutex());
    auto table = settings.currentUnlocked();
    auto it = table->find("LogLevel");
    if (it == table->end()) {
        level_->set(Level::Info);
        return;
    }
    if (auto lvl = parseLevel(it->second)) {
        level_->set(*lvl);
        return;
    }
    logger_.error("Unknown log level in config file, defaulting to INFO", "Specified Level", it->second);
    level_->set(Level::Info);
}

void LogSystem::initLogger(const Settings& settings, std::string_view platformName) {
    updateLogLevelFromConfig(settings);
    logger_.debug("initLogger called", "platform", platformName, "isWindows", std::string_view(platform::hostOSName()) == "Windows", "windowsLoggingInit",
                  windowsLoggingInitialized());
    logger_.setHandler(std::make_shared<CustomHandler>(level_, fdWriter(2)));
}

}  // namespace lumitrove
