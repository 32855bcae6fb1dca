// inotify watcher: a reader thread turns kernel events into FsNotices and feeds the bounded buffer.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/platform/fs_notice_queue.hpp"
#include "internal/platform/fs_watch.hpp"

namespace lumitrove::platform {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

FsOp opOf(uint32_t mask) {
    FsOp op = FsOp::None;
    if (mask & (IN_CREATE | IN_MOVED_TO)) op = op | FsOp::Create;
    if (mask & IN_MODIFY) op = op | FsOp::Write;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) op = op | FsOp::Remove;
    if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op = op | FsOp::Rename;
    if (mask & IN_ATTRIB) op = op | FsOp::Chmod;
    return op;
}

class InotifyWatcher final : public FsWatcher {
public:
    InotifyWatcher(int fd, int wake, FsWatchOptions options)
        : fd_(fd), wake_(wake), options_(options), notices_(options) {
        reader_ = std::thread([this] { readLoop(); });
    }
    ~InotifyWatcher() override {
        close();
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
        ::close(wake_);
    }

    Status add(const std::string& folder) override {
        std::lock_guard lock(mu_);
        if (notices_.closed()) return Error("watcher is closed");
        return addLocked(folder);
    }

    std::optional<FsNotice> next() override { return notices_.next(); }

    void close() override {
        if (!notices_.close()) return;
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

private:
    Status addLocked(const std::string& folder) {
        int wd = inotify_add_watch(fd_, folder.c_str(), kWatchMask);
        if (wd < 0) return errnoError(errno, "inotify_add_watch", folder);
        folders_[wd] = folder;
        return ok();
    }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            notices_.overflow();
            return;
        }
        std::string path;
        Status addErr;
        {
            std::lock_guard lock(mu_);
            auto it = folders_.find(ev.wd);
            if (it == folders_.end()) return;
            path = it->second;
            if (ev.mask & IN_IGNORED) {
                folders_.erase(it);
                return;
            }
            if (ev.len > 0 && ev.name[0] != '\0') path += "/" + std::string(ev.name);
            if (options_.followNewFolders && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) &&
                !notices_.closed())
                addErr = addLocked(path);
        }
        if (addErr) notices_.push(*addErr);
        FsOp op = opOf(ev.mask);
        if (op != FsOp::None) notices_.push(FsEvent{std::move(path), op});
    }

    void readLoop() {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (true) {
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                notices_.push(errnoError(errno, "poll"));
                return;
            }
            if (fds[1].revents) return;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                notices_.push(errnoError(errno, "read inotify"));
                return;
            }
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                handle(*ev);
                p += sizeof(inotify_event) + ev->len;
            }
            if (notices_.closed()) return;
        }
    }

    const int fd_;
    const int wake_;
    FsWatchOptions options_;
    FsNoticeQueue notices_;
    std::mutex mu_;  // guards folders_
    std::unordered_map<int, std::string> folders_;
    std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> newFsWatcher(FsWatchOptions options) {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return errnoError(errno, "inotify_init1");
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int err = errno;
        ::close(fd);
        return errnoError(err, "eventfd");
    }
    return std::unique_ptr<FsWatcher>(std::make_unique<InotifyWatcher>(fd, wake, options));
}

}  // namespace lumitrove::platform
