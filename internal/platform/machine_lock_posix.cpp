#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/platform/machine_lock.hpp"
#include "internal/platform/process_info.hpp"

namespace lumitrove::platform {

namespace {

class FileLock final : public MachineLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

MachineLockClaim claimMachineLock(std::string_view name, const std::filesystem::path& sharedDir) {
    MachineLockClaim claim;
    const auto path = sharedDir / ("." + std::string(name) + "-" + folderTag(sharedDir) + ".lock");
    // flock needs no write access, so a lock file another user made still serves as the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool writable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        claim.error = Error("open " + path.string() + ": " + std::strerror(errno));
        return claim;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (writable) {
            // The holder's session, for the one that finds the lock taken.
            const std::string text = std::to_string(currentSession()) + "\n";
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
                // The lock holds without the note; the other copy then cannot name the session.
            }
        }
        claim.held = std::make_unique<FileLock>(fd);
        return claim;
    }
    const int err = errno;
    if (err != EWOULDBLOCK) {
        ::close(fd);
        claim.error = Error("flock " + path.string() + ": " + std::strerror(err));
        return claim;
    }
    claim.heldElsewhere = true;
    char buf[16];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    uint32_t session = 0;
    if (n > 0 && std::from_chars(buf, buf + n, session).ec == std::errc()) claim.holderSession = session;
    ::close(fd);
    return claim;
}

}  // namespace lumitrove::platform
