#pragma once
// The update applier: reads one update manifest, backs up the named files, replaces them through
// a ".new" copy and a rename, and restores the backups when a replacement fails.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::patcher {

struct UpdateManifest {
    std::string Version;
    // File name inside the install folder → full path of the new file, in the manifest's order.
    std::vector<std::pair<std::string, std::string>> Files;
    std::string ServiceName;
    std::string InstallDir;
};

// Decodes a manifest; member names match without regard to case, other members are ignored.
Result<UpdateManifest> parseManifest(std::string_view json);

// A plain file name that stays inside the folder it is joined to: not empty, no separator, no
// colon (drive or stream), not "." or "..", and no ".." anywhere.
bool isSafeFileName(std::string_view name);
// The manifest's names and version become paths; anything that could leave its folder is refused.
Status validateManifest(const UpdateManifest& m);

// Copies one file's bytes, creating the target's folder; attributes and times are not copied.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Command line: -manifest <path> or -manifest=<path> (one or two dashes).
struct Args {
    enum class Action { Run, Help, BadUsage } action = Action::Run;
    std::string manifestPath;
    std::string error;  // for BadUsage: the line printed before the usage
};
Args parseArgs(const std::vector<std::string>& args);
std::string usageText(std::string_view program);

struct Env {
    std::filesystem::path rollbackRoot;                 // <data>/Lumitrove/rollback
    std::function<void(std::string_view)> print;        // one progress line
    std::function<void(std::chrono::seconds)> sleep;    // the pause before touching files
};

// One whole run from reading the manifest to deleting it; returns the exit status.
int applyUpdate(const std::filesystem::path& manifestPath, const Env& env);

}  // namespace lumitrove::patcher
