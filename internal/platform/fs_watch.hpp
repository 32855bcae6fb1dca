#pragma once
// Folder change watching. A watcher follows the direct entries of every folder added to it and
// hands out change events and errors in arrival order through a small bounded buffer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::platform {

// Kinds of change, as flags; one event may carry several.
enum class FsOp : uint32_t { None = 0, Create = 1, Write = 2, Remove = 4, Rename = 8, Chmod = 16 };
constexpr FsOp operator|(FsOp a, FsOp b) { return FsOp(uint32_t(a) | uint32_t(b)); }
constexpr FsOp operator&(FsOp a, FsOp b) { return FsOp(uint32_t(a) & uint32_t(b)); }
constexpr bool has(FsOp set, FsOp op) { return (set & op) != FsOp::None; }
// "CREATE|WRITE", in the fixed order create, write, remove, rename, chmod; "" for none.
std::string fsOpText(FsOp op);

struct FsEvent {
    std::string path;  // the changed entry: watched folder joined with the entry's name
    FsOp op = FsOp::None;
};

// The error kind of the notice that events were lost; whoever gets it should rescan.
inline constexpr std::string_view kFsOverflow = "overflow";

// What next() hands out: an event or an error.
using FsNotice = std::variant<FsEvent, Error>;

struct FsWatchOptions {
    size_t bufferSize = 50;
    // When set, folders created inside a watched folder are watched as well (their existing
    // contents are not reported). Off by default: callers decide what a tree means.
    bool followNewFolders = false;
    // How long the kernel reader waits for room in a full buffer before it drops the event and
    // reports an overflow; it never waits longer, so the kernel's own queue keeps draining.
    std::chrono::milliseconds fullWait{2000};
};

class FsWatcher {
public:
    virtual ~FsWatcher() = default;
    // Watches the direct entries of one folder (not its subfolders).
    virtual Status add(const std::string& folder) = 0;
    // Waits for the next notice; nullopt once the watcher is closed (pending notices are dropped).
    virtual std::optional<FsNotice> next() = 0;
    // Ends watching and wakes every next(); safe to call more than once and from any thread.
    virtual void close() = 0;
};

Result<std::unique_ptr<FsWatcher>> newFsWatcher(FsWatchOptions options = {});

}  // namespace lumitrove::platform
