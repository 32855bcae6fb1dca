#pragma once
// One instance of a program per machine: a lock that every session of the machine sees, named
// after a folder they all share (the data folder), so a copy of the program that works on a folder
// of its own is not held back by it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::platform {

// Held until destroyed; the host also lets go of it when the process ends, however it ends.
class MachineLock {
public:
    virtual ~MachineLock() = default;
};

struct MachineLockClaim {
    std::unique_ptr<MachineLock> held;      // set when this process now holds the lock
    bool heldElsewhere = false;             // another process holds it
    std::optional<uint32_t> holderSession;  // that process's session (process_info.hpp), where known
    std::optional<Error> error;             // neither: the lock could not be tried
};

// Windows: a named mutex in the Global namespace. POSIX: an advisory lock on a file in `sharedDir`.
MachineLockClaim claimMachineLock(std::string_view name, const std::filesystem::path& sharedDir);

// The part of the lock's name that stands for the folder: the same for every spelling of the
// folder's letters' case, different for different folders.
std::string folderTag(const std::filesystem::path& sharedDir);

}  // namespace lumitrove::platform
