#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/read_file.hpp"

namespace lumitrove::platform {

namespace {

FileIdentity identityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

class PosixReadFile final : public ReadFile {
public:
    PosixReadFile(int fd, std::string shown, FileIdentity id) : fd_(fd), shown_(std::move(shown)), id_(id) {}
    ~PosixReadFile() override { ::close(fd_); }

    Result<size_t> readAt(uint64_t offset, char* buf, size_t size) override {
        for (;;) {
            ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return errnoError(errno, "read", shown_);
        }
    }
    Result<uint64_t> size() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return errnoError(errno, "stat", shown_);
        return static_cast<uint64_t>(st.st_size);
    }
    FileIdentity identity() const override { return id_; }

private:
    int fd_;
    std::string shown_;
    FileIdentity id_;
};

}  // namespace

Result<std::unique_ptr<ReadFile>> openReadFile(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO put at the path cannot hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errnoError(errno, "open", path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error("open " + path.string() + ": not a regular file");
    }
    return std::unique_ptr<ReadFile>(std::make_unique<PosixReadFile>(fd, path.string(), identityOf(st)));
}

Result<FileIdentity> fileIdentity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errnoError(errno, "stat", path.string());
    return identityOf(st);
}

}  // namespace lumitrove::platform
