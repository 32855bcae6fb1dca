#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/file_ops.hpp"

namespace lumitrove::platform {

namespace fs = std::filesystem;

struct FileAccess {
    static File make(int fd, fs::path path) {
        File f;
        f.handle_ = fd;
        f.path_ = std::move(path);
        return f;
    }
    static int fd(const File& f) { return static_cast<int>(f.handle_); }
};

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

File::~File() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool File::isOpen() const { return handle_ >= 0; }

Result<size_t> File::read(char* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return errnoError(errno, "read", path_.string());
    }
}

Status File::writeAll(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return errnoError(n < 0 ? errno : EIO, "write", path_.string());
        data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
}

Status File::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) return errnoError(errno, "sync", path_.string());
    return ok();
}

Status File::close() {
    if (handle_ < 0) return ok();
    int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::close(fd) != 0) return errnoError(errno, "close", path_.string());
    return ok();
}

Result<File> openForReading(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errnoError(errno, "open", path.string());
    File f = FileAccess::make(fd, path);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errnoError(errno, "stat", path.string());
    // O_NONBLOCK only kept a FIFO from stalling the open; regular files ignore it.
    if (!S_ISREG(st.st_mode)) return errnoError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "open", path.string());
    ::fcntl(fd, F_SETFL, 0);
    return f;
}

Result<File> createExclusive(const fs::path& path, FileMode mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0) return errnoError(errno, "open", path.string());
    File f = FileAccess::make(fd, path);
    // The umask may have narrowed the mode; the caller asked for exactly this one.
    if (::fchmod(fd, mode & 07777) != 0) return errnoError(errno, "chmod", path.string());
    return f;
}

Result<File> createExclusive(const fs::path& path, const FileSecurity& security) {
    return createExclusive(path, security.mode);
}

Result<FileSecurity> securityOf(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errnoError(errno, "lstat", path.string());
    FileSecurity s;
    s.mode = st.st_mode & 07777;
    return s;
}

Result<int> openAppend(const fs::path& path, FileMode mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0) return errnoError(errno, "open", path.string());
    return fd;
}

Result<FileInfo> fileInfo(const fs::path& path) {
    FileInfo info;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return info;
        return errnoError(errno, "lstat", path.string());
    }
    info.exists = true;
    info.isRegular = S_ISREG(st.st_mode);
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isLink = S_ISLNK(st.st_mode);
    info.mode = st.st_mode & 07777;
    info.size = static_cast<uint64_t>(st.st_size);
    info.ownedByUs = st.st_uid == ::geteuid();
    info.othersMayWrite = (st.st_mode & 022) != 0;
    info.othersMayRead = (st.st_mode & 044) != 0;
    return info;
}

Status setMode(const fs::path& path, FileMode mode) {
    if (::chmod(path.c_str(), mode & 07777) != 0) return errnoError(errno, "chmod", path.string());
    return ok();
}

Status createDirectories(const fs::path& dir, FileMode mode) {
    if (dir.empty()) return ok();
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return errnoError(ENOTDIR, "mkdir", dir.string());
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto err = createDirectories(dir.parent_path(), mode)) return err;
    }
    if (::mkdir(dir.c_str(), mode & 07777) != 0) {
        if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
        return errnoError(errno, "mkdir", dir.string());
    }
    return setMode(dir, mode);
}

namespace {

// Why an existing folder cannot count as ours alone; empty when it can.
std::string notPrivateReason(const FileInfo& info) {
    if (info.isLink) return "it is a symbolic link";
    if (!info.isDirectory) return "it is not a folder";
    if (!info.ownedByUs) return "it belongs to another user";
    if (info.othersMayWrite) return "others may write into it";
    return {};
}

// Removes a tree below a folder that only we can write into, without following links.
Status removeTree(int parentFd, const char* name, const fs::path& shown) {
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(parentFd, name, 0) != 0 && errno != ENOENT) return errnoError(errno, "remove", shown.string());
            return ok();
        }
        return errnoError(errno, "open", shown.string());
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return errnoError(e, "opendir", shown.string());
    }
    Status result;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (auto err = removeTree(::dirfd(d), e->d_name, shown / e->d_name)) {
            result = err;
            break;
        }
    }
    ::closedir(d);
    if (result) return result;
    if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errnoError(errno, "remove", shown.string());
    return ok();
}

Status makePrivateDir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) return errnoError(errno, "mkdir", dir.string());
    return setMode(dir, 0700);
}

}  // namespace

Status ensurePrivateDir(const fs::path& dir) {
    if (auto err = createDirectories(dir.parent_path(), 0755)) return err;
    if (::mkdir(dir.c_str(), 0700) == 0) return setMode(dir, 0700);
    if (errno != EEXIST) return errnoError(errno, "mkdir", dir.string());
    auto info = fileInfo(dir);
    if (!info) return info.error();
    if (auto why = notPrivateReason(*info); !why.empty()) return Error(dir.string() + " is not a private folder: " + why);
    return setMode(dir, 0700);
}

Status ensureAdminOnlyDir(const fs::path& dir) {
    if (auto err = createDirectories(dir, 0755)) return err;
    auto info = fileInfo(dir);
    if (!info) return info.error();
    if (info->isLink || !info->isDirectory) return Error(dir.string() + " is not a folder");
    // Only the write bits of group and others go; a folder kept closer than 0755 stays so.
    if (info->mode & 022) return setMode(dir, info->mode & ~022u);
    return ok();
}

// POSIX programs of other users write their logs under their own data folders, so the folder keeps
// the plain mode here.
Status ensureSharedLogDir(const fs::path& dir) { return createDirectories(dir, 0755); }

Status createFreshPrivateDir(const fs::path& dir) {
    auto info = fileInfo(dir);
    if (!info) return info.error();
    if (info->exists) {
        if (info->isLink || !info->isDirectory) {
            if (auto err = removeFile(dir)) return err;
        } else if (auto why = notPrivateReason(*info); !why.empty()) {
            return Error("refusing to reuse " + dir.string() + ": " + why);
        } else {
            int parent = ::open(dir.parent_path().empty() ? "." : dir.parent_path().c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (parent < 0) return errnoError(errno, "open", dir.parent_path().string());
            auto err = removeTree(parent, dir.filename().c_str(), dir);
            ::close(parent);
            if (err) return err;
        }
    }
    return makePrivateDir(dir);
}

Status syncDir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errnoError(errno, "open", dir.string());
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return errnoError(e, "sync", dir.string());
    return ok();
}

Status replaceFile(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return Error("rename " + from.string() + " " + to.string() + ": " + errnoError(errno).message(), "system_error");
    }
    return syncDir(to.parent_path());
}

Status removeFile(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError(errno, "remove", path.string());
    return ok();
}

// A POSIX rename replaces a file that is open or running, so nothing is ever moved aside.
Result<Replacement> replaceFileMovingAside(const fs::path& from, const fs::path& to, const fs::path&) {
    if (auto err = replaceFile(from, to)) return *err;
    return Replacement{};
}

Result<Removal> removeFileOrAtRestart(const fs::path& path) {
    if (auto err = removeFile(path)) return *err;
    return Removal::Removed;
}

}  // namespace lumitrove::platform
