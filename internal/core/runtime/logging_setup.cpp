#include "internal/core/runtime/logging_setup.hpp"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "internal/core/runtime/version.hpp"
#include "internal/platform/local_time.hpp"
#include "internal/platform/std_io.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove {

namespace fs = std::filesystem;

namespace {

std::string nowRFC3339() { return formatRFC3339Local(std::chrono::system_clock::now()); }

// A descriptor for appending, or -1 with the failure in err.
int openAppend(const fs::path& p, Error* err = nullptr) {
    auto fd = platform::openAppend(p);
    if (fd) return *fd;
    if (err) *err = fd.error();
    return -1;
}

void writeAll(int fd, std::string_view s) { (void)platform::writeAll(fd, s); }

// Renames from to to, worded as rename(2) failures are.
Status renameFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Error("rename " + platform::pathToUtf8(from) + ": " + ec.message(), "system_error");
    return ok();
}

// Appends one note to a file, closing it again.
void appendNote(const fs::path& p, std::string_view text) {
    int fd = openAppend(p);
    if (fd < 0) return;
    writeAll(fd, text);
    platform::closeFile(fd);
}

Status makeLogDir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("mkdir " + platform::pathToUtf8(dir) + ": " + ec.message());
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
    auto lt = platform::localTime(std::time(nullptr));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &lt.tm);
    return buf;
}

std::string programPath(const std::vector<std::string>& args) {
    auto exe = platform::executablePath();
    if (!exe.empty()) return platform::pathToUtf8(exe);
    return args.empty() ? std::string() : args[0];
}

}  // namespace

fs::path logDirectory() { return platform::programDataDir() / u8"Lumitrove" / u8"LOR" / u8"logs"; }

void printLine(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::cout.flush();
    writeAll(1, s);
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
    fs::path logPath = dir_ / u8"connector.log";
    (void)makeLogDir(dir_);
    std::string header = "\n=== Lumitrove LOR Connector Started at " + nowRFC3339() + " ===\nConsole: " +
                         (platform::isConsoleAvailable() ? "true" : "false") + ", Args: " + bracketList(args, 0) +
                         "\n";
    Error e;
    int fd = openAppend(logPath, &e);
    if (fd < 0) {
        appendNote(platform::tempDir() / u8"lumitrove-lor-startup-error.log",
                   "Failed to open log file " + platform::pathToUtf8(logPath) + ": " + e.message() + "\n");
        return;
    }
    windowsLogFd_ = fd;
    writeAll(fd, header);
    platform::syncFile(fd);
    platform::redirectStdStreams(fd);
    plain_.setFd(fd);
    logger_.setHandler(std::make_shared<TextHandler>(Level::Debug, fdWriter(fd)));
    logger_.info("Windows LOR logging initialized", "logPath", platform::pathToUtf8(logPath), "pid", platform::processId(),
                 "executable", programPath(args));
    writeAll(fd, "Direct write test - if you see this, file logging is working\n");
    platform::syncFile(fd);
    plain_.setFd(fd);
}

void LogSystem::setupLogging(const std::vector<std::string>& args) {
    fs::path logPath = dir_ / u8"connector.log";
    if (auto err = makeLogDir(dir_)) {
        appendNote(platform::tempDir() / u8"lumitrove-mkdir-error.log",
                   "Failed to create log directory " + platform::pathToUtf8(dir_) + ": " + err->message() + "\n");
    }
    Error e;
    int fd = openAppend(logPath, &e);
    fs::path usedPath = logPath;
    if (fd < 0) {
        std::string diag = "Time: " + nowRFC3339() + "\n";
        diag += "Failed to open " + platform::pathToUtf8(logPath) + ": " + e.message() + "\n";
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
        appendNote(platform::tempDir() / u8"lumitrove-log-error.log", diag);
        if (auto profile = platform::userProfileDir()) {
            usedPath = *profile / u8"lumitrove-connector.log";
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
    platform::syncFile(fd);
    platform::redirectStdStreams(fd);
    plain_.setFd(fd);
    plain_.print("Logging initialized to: " + platform::pathToUtf8(usedPath));
}

void LogSystem::startupRecord() {
    (void)makeLogDir(dir_);
    fs::path startupPath = dir_ / u8"startup.log";
    fs::path logPath = dir_ / u8"connector.log";
    if (int sfd = openAppend(startupPath); sfd >= 0) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        std::string rec = "\n=== Executable started at " + nowRFC3339() + " ===\n";
        rec += "Executable: " + programPath({}) + "\n";
        rec += "PID: " + std::to_string(platform::processId()) + "\n";
        rec += "Working Dir: " + (ec ? std::string("unknown") : platform::pathToUtf8(cwd)) + "\n";
        writeAll(sfd, rec);
        platform::closeFile(sfd);
    }
    fs::path aside = platform::pathFromUtf8(platform::pathToUtf8(logPath) + ".old_" + stampNow());
    Error lastErr;
    int fd = openAppend(logPath, &lastErr);
    if (fd < 0 && !renameFile(logPath, aside)) fd = openAppend(logPath, &lastErr);
    if (fd < 0) {
        int sfd = openAppend(startupPath);
        if (sfd < 0) return;
        writeAll(sfd, "Failed to open connector.log: " + lastErr.message() + "\n");
        if (auto err = renameFile(logPath, aside)) writeAll(sfd, "Also failed to rename old log: " + err->message() + "\n");
        platform::closeFile(sfd);
        return;
    }
    step3Fd_ = fd;
    writeAll(fd, "\n=== Lumitrove LOR Connector Started at " + nowRFC3339() + " ===\n");
    writeAll(fd, "PID: " + std::to_string(platform::processId()) + ", Executable: " + programPath({}) + "\n");
    platform::redirectStdStreams(fd);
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
