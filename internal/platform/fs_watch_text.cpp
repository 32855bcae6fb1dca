#include "internal/platform/fs_watch.hpp"

namespace lumitrove::platform {

std::string fsOpText(FsOp op) {
    static constexpr std::pair<FsOp, const char*> kNames[] = {
        {FsOp::Create, "CREATE"}, {FsOp::Write, "WRITE"}, {FsOp::Remove, "REMOVE"},
        {FsOp::Rename, "RENAME"}, {FsOp::Chmod, "CHMOD"}};
    std::string out;
    for (const auto& [flag, name] : kNames) {
        if (!has(op, flag)) continue;
        if (!out.empty()) out += '|';
        out += name;
    }
    return out;
}

}  // namespace lumitrove::platform
