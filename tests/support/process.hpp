#pragma once
// Test support: run a built program with a chosen environment and watch its files.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace lumitrove::testing {

// Where a child's standard streams go: stdout (and stderr) to a file, stdin from a pipe we write.
struct ProcessIO {
    std::filesystem::path stdoutFile;
    bool pipeStdin = false;
};

// A child process, killed and reaped when the object goes. The environment is exactly `env`.
class Process {
public:
    Process(const std::filesystem::path& program, std::vector<std::string> args, std::map<std::string, std::string> env,
            const std::filesystem::path& cwd = {}, const ProcessIO& io = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Writes a line to the child's standard input (when it was piped).
    void writeLine(const std::string& line);
    int pid() const;
    bool running() const;
    // POSIX: sends the signal. Windows has no signals: every signal ends the process.
    void signal(int sig);
    // Waits for the exit status (-1 on time-out; the process is killed then).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumitrove::testing
