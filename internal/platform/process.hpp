#pragma once
// Starting and ending other programs: detached starts, captured runs, ends by program name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::platform {

// The file name of one of our programs on this host: "lumitrove-lor.exe" on Windows,
// "lumitrove-lor" elsewhere.
std::string programFileName(std::string_view baseName);

// Starts a program without waiting for it and without a console or terminal: a new session,
// standard streams on the null device. Returns the new process id.
Result<int> startDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& workDir);

struct CommandResult {
    int exitStatus = -1;  // -1 when the program did not end normally
    std::string output;   // standard output and standard error together
    bool timedOut = false;  // ended by us when its time limit ran out
};
// Runs a program found through the search path and waits for it; an error when it cannot start.
// With a time limit, the program and everything it started are ended once the limit has passed,
// and whatever they left running when the program itself ends is ended then too.
Result<CommandResult> runCommand(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Asks every process running the named program to end (forced: at once), as taskkill /IM does:
// status 0 when every one was signalled, 128 when there was none, 1 when one could not be. With a
// session (as currentSession and processesNamed give it), only the processes in that session.
CommandResult endProcessesByName(const std::string& programName, bool force,
                                 std::optional<uint32_t> session = std::nullopt);

}  // namespace lumitrove::platform
