#pragma once
// The connector's log files: three set-up steps at program load that point standard output and
// standard error at "connector.log" (with notes left elsewhere when that fails), then the
// configurable handler once the settings are loaded.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/settings.hpp"

namespace lumitrove {

// <ProgramData>/Lumitrove/LOR/logs
std::filesystem::path logDirectory();

// Writes one line to standard output with a single write, so it lands in order in the log file.
void printLine(std::string_view line);

class LogSystem {
public:
    LogSystem();

    // The three load-time steps, in order.
    void setupAtLoad(const std::vector<std::string>& args);
    void setupLORWindowsLogging(const std::vector<std::string>& args);
    void setupLogging(const std::vector<std::string>& args);
    void startupRecord();

    // Installs the custom handler at the configured level.
    void initLogger(const Settings& settings, std::string_view platformName);
    void updateLogLevelFromConfig(const Settings& settings);

    Logger& logger() { return logger_; }
    PlainLogger& plain() { return plain_; }
    std::shared_ptr<LevelVar> level() { return level_; }
    bool windowsLoggingInitialized() const { return windowsLogFd_ >= 0; }

private:
    std::filesystem::path dir_;
    Logger logger_;
    PlainLogger plain_;
    std::shared_ptr<LevelVar> level_;
    int windowsLogFd_ = -1;
    int step2Fd_ = -1;
    int step3Fd_ = -1;
};

}  // namespace lumitrove
