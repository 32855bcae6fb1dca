#pragma once
// The update applier: reads one update manifest, backs up the named files, replaces them through
// a ".new" copy and a rename, and restores the backups when a replacement fails. Every step is
// one the disk can be left in after a crash: a file is either its old or its new self.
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
    // File name → expected SHA-256 of its new content (lower-case hex); may name only some files.
    std::vector<std::pair<std::string, std::string>> SHA256;
};

// Decodes a manifest; member names match without regard to case, other members are ignored.
Result<UpdateManifest> parseManifest(std::string_view json);

// A plain file name that stays inside the folder it is joined to: not empty, no separator, no
// colon (drive or stream), not "." or "..", and no ".." anywhere.
bool isSafeFileName(std::string_view name);
// The manifest's names and version become paths; anything that could leave its folder is refused.
Status validateManifest(const UpdateManifest& m);

// The mode of a file the update adds (it did not exist before): readable and runnable by all.
inline constexpr unsigned kNewFileMode = 0755;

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
    // Called before each named step ("stage <name>", "backup <name>", "replace <name>",
    // "replaced <name>", "restore <name>", "end"); an error fails that step. Tests stop or break
    // the applier here.
    std::function<Status(std::string_view step)> checkpoint;
};

// One whole run from reading the manifest to deleting it; returns the exit status.
int applyUpdate(const std::filesystem::path& manifestPath, const Env& env);

}  // namespace lumitrove::patcher
