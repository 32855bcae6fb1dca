#pragma once
// What the runtime tests ask of the host in its own terms: thread priorities and file owners.
#include <filesystem>
#include <string>

#include "internal/core/runtime/log.hpp"

namespace lumitrove::testing {

// The calling thread's priority as a niceness: larger yields the core sooner.
int threadNiceness();
// The niceness past which no thread can be lowered further.
int lowestNiceness();

// Checks what the settings file's first load did about handing the file to the account "fpp",
// given whether that load succeeded, its error message, and the log it wrote.
void expectOwnershipStep(const std::filesystem::path& file, bool loaded, const std::string& error,
                         const CaptureHandler& log);

}  // namespace lumitrove::testing
