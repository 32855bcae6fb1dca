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
#include "internal/platform/file_ops.hpp"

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
inline constexpr platform::FileMode kNewFileMode = 0755;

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
    // <data>/Lumitrove: of what the applier trusts (manifest, unchecked new files, backups) inside
    // it, every folder from here down must be ours alone; empty: only each file's own folder.
    std::filesystem::path dataRoot;
    std::function<void(std::string_view)> print;        // one progress line
    std::function<void(std::chrono::seconds)> sleep;    // the pause before touching files
    std::function<void(std::chrono::milliseconds)> pause;  // between tries of a file in use
    // Called before each named step ("stage <name>", "backup <name>", "replace <name>",
    // "replaced <name>", "restore <name>", "end"); an error fails that step. Tests stop or break
    // the applier here.
    std::function<Status(std::string_view step)> checkpoint;
};

// One file of the update, from staging to its possible restore.
struct FileStep {
    std::string name;
    std::filesystem::path source;  // the downloaded new file; empty for the version file
    std::filesystem::path target, staged, backup;
    bool quiet = false;  // the version file: bookkeeping, not a file the manifest named
    bool existed = false;
    // The target's own protection, which the staged and any restored copy get; for a new file
    // what its folder hands down.
    platform::FileSecurity security{kNewFileMode, {}};
    // A free name beside the target for the case it is in use (a running program): renamed there,
    // it makes way for the new file and stays until it can be removed.
    std::filesystem::path aside;
    bool movedAside = false;
    bool unchanged = false;  // already holds the new content: neither backed up nor replaced
    bool replaced = false;
};

// What one run knows, handed from phase to phase.
struct UpdateState {
    UpdateManifest manifest;
    std::filesystem::path installDir;
    std::filesystem::path rollbackDir;
    std::vector<FileStep> files;
};

// The phases of a run, in order. A failing phase returns the line that says why; the files it
// staged are left for dropStaged.
//
// Reads the manifest (only one nobody else could have written), parses and validates it.
Result<UpdateManifest> readManifest(const std::filesystem::path& manifestPath, const Env& env);
// The folder of this version's backups, created private; an earlier one keeps its files.
Result<std::filesystem::path> prepareRollbackDir(const UpdateManifest& m, const Env& env);
// Copies every new file beside its target and checks it; fills state.files.
Status stageFiles(UpdateState& state, const Env& env);
// Copies every original about to be replaced into the rollback folder.
Status backUpOriginals(const UpdateState& state, const Env& env);
// Renames the staged files over their targets, marking each one done; stops at the first failure.
Status replaceFiles(UpdateState& state, const Env& env);
// Puts back, newest first, what replaceFiles changed; returns one line per file it could not.
std::vector<std::string> rollBack(const UpdateState& state, const Env& env);
// Removes staged copies that were not renamed into place.
void dropStaged(const UpdateState& state);
// After a successful run: removes the files moved aside, or has those still in use removed at
// the next restart.
void removeAsides(const UpdateState& state, const Env& env);

// The pauses between tries of a file in use: doubling from a quarter second up to five seconds,
// thirty seconds in all, which outlasts a virus scanner's look at a new file.
std::vector<std::chrono::milliseconds> inUseRetryPauses();
// Runs attempt, and again after each pause while it fails because a file is in use.
Status retryWhileInUse(const std::function<Status()>& attempt, const Env& env, const std::string& what);

// One whole run from reading the manifest to deleting it; returns the exit status.
int applyUpdate(const std::filesystem::path& manifestPath, const Env& env);

}  // namespace lumitrove::patcher
