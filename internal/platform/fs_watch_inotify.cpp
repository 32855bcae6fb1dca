// inotify watcher: a reader thread turns kernel events into FsNotices and feeds the bounded buffer.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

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
    InotifyWatcher(int fd, int wake, FsWatchOptions options) : fd_(fd), wake_(wake), options_(options) {
        if (options_.bufferSize == 0) options_.bufferSize = 1;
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
        if (closed_) return Error("watcher is closed");
        return addLocked(folder);
    }

    std::optional<FsNotice> next() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || dropped_ > 0 || !queue_.empty(); });
        if (closed_) return std::nullopt;
        // The loss is reported first, so the caller's rescan also covers whatever is still queued.
        if (dropped_ > 0) {
            Error e("event buffer overflow: " + std::to_string(dropped_) + " events dropped", std::string(kFsOverflow));
            dropped_ = 0;
            return FsNotice(std::move(e));
        }
        FsNotice n = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
        return n;
    }

    void close() override {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            queue_.clear();
        }
        cv_.notify_all();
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

    // Waits for room up to fullWait; past that the notice is dropped and counted, because a
    // reader stuck here would let the kernel queue overflow and lose events silently.
    void push(FsNotice n) {
        std::unique_lock lock(mu_);
        bool room = cv_.wait_for(lock, options_.fullWait,
                                 [&] { return closed_ || queue_.size() < options_.bufferSize; });
        if (closed_) return;
        if (!room) {
            ++dropped_;
        } else {
            queue_.push_back(std::move(n));
        }
        cv_.notify_all();
    }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            std::lock_guard lock(mu_);
            ++dropped_;
            cv_.notify_all();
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
                !closed_)
                addErr = addLocked(path);
        }
        if (addErr) push(*addErr);
        FsOp op = opOf(ev.mask);
        if (op != FsOp::None) push(FsEvent{std::move(path), op});
    }

    void readLoop() {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (true) {
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                push(errnoError(errno, "poll"));
                return;
            }
            if (fds[1].revents) return;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                push(errnoError(errno, "read inotify"));
                return;
            }
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                handle(*ev);
                p += sizeof(inotify_event) + ev->len;
            }
            std::lock_guard lock(mu_);
            if (closed_) return;
        }
    }

    const int fd_;
    const int wake_;
    FsWatchOptions options_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<FsNotice> queue_;
    size_t dropped_ = 0;
    bool closed_ = false;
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
