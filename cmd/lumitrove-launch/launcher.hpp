#pragma once
// The launcher: starts the connector detached from any console and exits at once.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::launcher {

// Joins a program name to the launcher's folder; an absolute name is joined the same way.
std::filesystem::path targetPath(const std::filesystem::path& launcherDir, const std::string& name);

struct LaunchEnv {
    std::filesystem::path launcherDir;
    std::filesystem::path connectorLogDir;            // made sure of before the start
    std::string defaultProgram;                       // used without an argument
    std::function<void(std::string_view)> log;        // one launcher.log line
    std::function<Result<int>(const std::filesystem::path& program, const std::filesystem::path& workDir)> start;
};

// Steps from the first log line to the last; returns the exit status.
int launch(const std::vector<std::string>& args, const LaunchEnv& env);

}  // namespace lumitrove::launcher
