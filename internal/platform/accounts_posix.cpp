#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/platform/accounts.hpp"

namespace lumitrove::platform {

Result<std::string> lookupUserId(std::string_view name) {
    std::string n(name);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return errnoError(rc, "user: lookup username " + n);
    if (!found) return Error("user: unknown user " + n);
    return std::to_string(pw.pw_uid);
}

Result<std::string> lookupGroupId(std::string_view name) {
    std::string n(name);
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    int rc = ::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc != 0) return errnoError(rc, "group: lookup groupname " + n);
    if (!found) return Error("group: unknown group " + n);
    return std::to_string(gr.gr_gid);
}

Result<FileOwner> fileOwner(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errnoError(errno, "stat", path.string());
    return FileOwner{static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid)};
}

Status changeOwner(const std::filesystem::path& path, FileOwner owner) {
    if (::chown(path.c_str(), owner.uid, owner.gid) != 0) return errnoError(errno, "chown", path.string());
    return ok();
}

}  // namespace lumitrove::platform
