#pragma once
// Small facts about the host: console, well-known folders, process identity.
#include <filesystem>
#include <optional>
#include <string>

namespace lumitrove::platform {

// Whether the process has a console window; on POSIX, whether it has a controlling terminal.
bool isConsoleAvailable();

// The machine-wide program data folder: ProgramData when set; otherwise /var/lib for root and
// $XDG_DATA_HOME (or ~/.local/share) for other users.
std::filesystem::path programDataDir();

// LOCALAPPDATA, USERPROFILE: empty when the variable is not set.
std::optional<std::filesystem::path> localAppDataDir();
std::optional<std::filesystem::path> userProfileDir();

// The user's temporary folder.
std::filesystem::path tempDir();

int processId();
std::filesystem::path executablePath();

// Environment look-up: empty optional when unset (an empty value counts as set).
std::optional<std::string> getEnv(const char* name);

}  // namespace lumitrove::platform

namespace lumitrove::platform {
// The host operating system's name as the logs show it: "Windows", "Linux", "macOS".
const char* hostOSName();
}  // namespace lumitrove::platform
