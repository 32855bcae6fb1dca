// ReadDirectoryChangesW watcher: one overlapped read per folder, completed on a port that a
// reader thread drains, turning records into FsNotices for the bounded buffer. Kinds, buffer and
// overflow behave as the inotify watcher's do.
#include <windows.h>

#include <map>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/fs_notice_queue.hpp"
#include "internal/platform/fs_watch.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SECURITY;
// The largest buffer that also works for folders on network shares.
constexpr DWORD kReadBuffer = 64 * 1024;
// Completion key of the packet that asks the reader to start a new folder's first read.
constexpr ULONG_PTR kWake = 0;

FsOp opOf(DWORD action) {
    switch (action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME: return FsOp::Create;  // as inotify's IN_MOVED_TO
        case FILE_ACTION_REMOVED: return FsOp::Remove;
        case FILE_ACTION_MODIFIED: return FsOp::Write;
        case FILE_ACTION_RENAMED_OLD_NAME: return FsOp::Rename;
    }
    return FsOp::None;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
    return folder + "\\" + name;
}

bool isFolder(const std::string& path) {
    DWORD a = GetFileAttributesW(win::widen(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

struct Watch {
    std::string folder;
    win::Handle dir;
    OVERLAPPED ov{};
    alignas(DWORD) unsigned char buf[kReadBuffer];
    bool pending = false;
};

class WinWatcher final : public FsWatcher {
public:
    WinWatcher(HANDLE port, FsWatchOptions options) : port_(port), options_(options), notices_(options) {
        reader_ = std::thread([this] { readLoop(); });
    }
    ~WinWatcher() override {
        close();
        if (reader_.joinable()) reader_.join();
        CloseHandle(port_);
    }

    // Returns once the folder's first read is under way, so no change made after add() is missed.
    Status add(const std::string& folder) override {
        std::promise<Status> started;
        auto done = started.get_future();
        {
            std::lock_guard lock(mu_);
            if (notices_.closed()) return Error("watcher is closed");
            auto key = openLocked(folder);
            if (!key) return key.error();
            starting_.push_back({*key, &started});
        }
        PostQueuedCompletionStatus(port_, 0, kWake, nullptr);
        return done.get();
    }

    std::optional<FsNotice> next() override { return notices_.next(); }

    void close() override {
        if (notices_.close()) PostQueuedCompletionStatus(port_, 0, kWake, nullptr);
    }

private:
    // Opens the folder for watching; its reads are issued by the reader thread, as reads belong to
    // the thread that issued them.
    Result<ULONG_PTR> openLocked(const std::string& folder) {
        if (!isFolder(folder)) {
            DWORD err = GetFileAttributesW(win::widen(folder).c_str()) == INVALID_FILE_ATTRIBUTES ? GetLastError()
                                                                                                   : ERROR_DIRECTORY;
            return win::error(err, "ReadDirectoryChangesW", folder);
        }
        auto w = std::make_unique<Watch>();
        w->folder = folder;
        w->dir = win::Handle(CreateFileW(win::widen(folder).c_str(), FILE_LIST_DIRECTORY,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        if (!w->dir) return win::lastError("CreateFile", folder);
        auto key = ++lastKey_;
        if (!CreateIoCompletionPort(w->dir.get(), port_, key, 0)) return win::lastError("CreateIoCompletionPort", folder);
        watches_[key] = std::move(w);
        return key;
    }

    // Starts watching a folder from the reader thread itself (a new folder inside a watched one).
    Status addOnReader(const std::string& folder) {
        Watch* w = nullptr;
        ULONG_PTR key = 0;
        {
            std::lock_guard lock(mu_);
            if (notices_.closed()) return ok();
            auto k = openLocked(folder);
            if (!k) return k.error();
            key = *k;
            w = watches_[key].get();
        }
        if (issue(*w)) return ok();
        Error e = win::lastError("ReadDirectoryChangesW", folder);
        forget(key);
        return e;
    }

    // Starts the next read of a folder; false when the folder can no longer be read.
    bool issue(Watch& w) {
        w.ov = OVERLAPPED{};
        w.pending = ReadDirectoryChangesW(w.dir.get(), w.buf, kReadBuffer, FALSE, kFilter, nullptr, &w.ov, nullptr);
        return w.pending;
    }

    void handleRecords(const Watch& w, DWORD bytes) {
        std::vector<FsEvent> events;
        for (DWORD at = 0; at < bytes;) {
            auto* rec = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w.buf + at);
            std::string name = win::narrow(std::wstring_view(rec->FileName, rec->FileNameLength / sizeof(WCHAR)));
            FsOp op = opOf(rec->Action);
            if (op != FsOp::None) events.push_back({joinPath(w.folder, name), op});
            if (rec->NextEntryOffset == 0) break;
            at += rec->NextEntryOffset;
        }
        for (auto& e : events) {
            if (options_.followNewFolders && e.op == FsOp::Create && isFolder(e.path)) {
                if (auto err = addOnReader(e.path)) notices_.push(*err);
            }
            notices_.push(std::move(e));
        }
    }

    void startNew() {
        std::vector<Starting> batch;
        {
            std::lock_guard lock(mu_);
            batch.swap(starting_);
        }
        for (auto [key, started] : batch) {
            Watch* w = nullptr;
            {
                std::lock_guard lock(mu_);
                if (auto it = watches_.find(key); it != watches_.end()) w = it->second.get();
            }
            if (w && issue(*w)) {
                started->set_value(ok());
                continue;
            }
            Error e = w ? win::lastError("ReadDirectoryChangesW", w->folder) : Error("watcher is closed");
            forget(key);
            started->set_value(e);
        }
    }

    void readLoop() {
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* ov = nullptr;
            BOOL okRead = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
            DWORD err = okRead ? ERROR_SUCCESS : GetLastError();
            if (!ov) {
                if (!okRead) return;  // the port itself failed
                if (notices_.closed()) return drain();
                startNew();
                continue;
            }
            Watch* w = nullptr;
            bool closing;
            {
                std::lock_guard lock(mu_);
                if (auto it = watches_.find(key); it != watches_.end()) w = it->second.get();
                closing = notices_.closed();
                if (w) w->pending = false;
            }
            if (closing) return drain();
            if (!w) continue;
            if (err == ERROR_NOTIFY_ENUM_DIR || (err == ERROR_SUCCESS && bytes == 0)) {
                // More changes than the read buffer holds: the system dropped them.
                notices_.overflow();
            } else if (err == ERROR_SUCCESS) {
                handleRecords(*w, bytes);
            } else if (err != ERROR_OPERATION_ABORTED) {
                // The folder itself went away (or became unreadable): as inotify's IN_DELETE_SELF.
                notices_.push(FsEvent{w->folder, FsOp::Remove});
                forget(key);
                continue;
            } else {
                forget(key);
                continue;
            }
            if (!issue(*w)) {
                notices_.push(FsEvent{w->folder, FsOp::Remove});
                forget(key);
            }
        }
    }

    void forget(ULONG_PTR key) {
        std::lock_guard lock(mu_);
        watches_.erase(key);
    }

    // Cancels the reads still in flight and waits for each to complete, so no buffer is freed
    // while the system may still write into it.
    void drain() {
        size_t pending = 0;
        {
            std::lock_guard lock(mu_);
            for (auto& [key, w] : watches_) {
                if (!w->pending) continue;
                CancelIoEx(w->dir.get(), &w->ov);
                ++pending;
            }
        }
        while (pending > 0) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* ov = nullptr;
            BOOL okRead = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, 5000);
            if (!okRead && !ov) break;  // the port failed or nothing came back in time
            if (ov) --pending;
        }
        std::lock_guard lock(mu_);
        watches_.clear();
        for (auto [key, started] : starting_) started->set_value(Error("watcher is closed"));
        starting_.clear();
    }

    const HANDLE port_;
    FsWatchOptions options_;
    FsNoticeQueue notices_;
    std::mutex mu_;  // guards the watches and the folders waiting for their first read
    ULONG_PTR lastKey_ = 0;
    std::map<ULONG_PTR, std::unique_ptr<Watch>> watches_;
    struct Starting {
        ULONG_PTR key;
        std::promise<Status>* started;
    };
    std::vector<Starting> starting_;  // folders added by add(), waiting for their first read
    std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> newFsWatcher(FsWatchOptions options) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!port) return win::lastError("CreateIoCompletionPort");
    return std::unique_ptr<FsWatcher>(std::make_unique<WinWatcher>(port, options));
}

}  // namespace lumitrove::platform
