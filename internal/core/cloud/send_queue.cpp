#include "internal/core/cloud/send_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "internal/core/health/link_monitor.hpp"
#include "internal/core/runtime/task.hpp"

namespace lumitrove::cloud {

bool SendLock::tryLock() {
    std::lock_guard g(mu_);
    if (held_) return false;
    held_ = true;
    return true;
}

bool SendLock::tryLockOrNotify(std::function<void()> released) {
    std::lock_guard g(mu_);
    if (!held_) {
        held_ = true;
        return true;
    }
    released_ = std::move(released);
    return false;
}

void SendLock::lockBlocking() {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return !held_; });
    held_ = true;
}

void SendLock::unlock() {
    std::function<void()> released;
    {
        std::lock_guard g(mu_);
        held_ = false;
        released = std::move(released_);
        released_ = nullptr;
    }
    cv_.notify_all();
    if (released) released();
}

Bytes frame(uint8_t type, ByteView payload) {
    Bytes out;
    out.reserve(payload.size() + 1);
    out.push_back(type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

namespace {

constexpr size_t kFileBlock = 4096;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

asio::awaitable<Status> streamFile(std::shared_ptr<FileHandle> file, MessageWriter& w) {
    // The type byte travels in the first piece with the first block.
    std::vector<uint8_t> buf(1 + kFileBlock);
    buf[0] = static_cast<uint8_t>(WireType::File);
    size_t offset = 1;
    Status failure;
    for (;;) {
        size_t n = std::fread(buf.data() + offset, 1, kFileBlock, file->get());
        if (n < kFileBlock && std::ferror(file->get()))
            failure = Error(std::string("read: ") + std::strerror(errno), "os.PathError");
        if (offset + n > 0) {
            if (auto e = co_await w.writePart(ByteView(buf.data(), offset + n), false)) {
                failure = e;
                break;
            }
        }
        offset = 0;
        if (n < kFileBlock) break;
    }
    Status ended = co_await w.writePart({}, true);
    file->reset();
    co_return failure ? failure : ended;
}

asio::awaitable<Status> writeWhole(Bytes message, MessageWriter& w) { co_return co_await w.write(message); }

}  // namespace

SendItem makeFileStreamItem(std::FILE* f) {
    auto file = std::make_shared<FileHandle>(f);
    return SendItem{[file](MessageWriter& w) { return streamFile(file, w); }, [file] { file->reset(); }};
}

SendQueue::SendQueue(asio::any_io_executor ex, Logger log, SendLock& lock, Hooks hooks)
    : ex_(ex),
      log_(std::move(log)),
      lock_(lock),
      hooks_(std::move(hooks)),
      channel_(ex, kCapacity),
      lockReleased_(std::make_shared<Signal>(ex, 1)) {}

SendQueue::~SendQueue() {
    alive_->store(false);
    channel_.close();
    lockReleased_->close();
}

void SendQueue::initSendQueue() {
    std::call_once(started_, [this] { startSender(); });
}

void SendQueue::startSender() {
    auto alive = alive_;
    spawnTask(ex_, "send queue", log_, senderLoop(), [this, alive] {
        // The sender is started again after a failure so queued items keep being served.
        if (alive->load()) startSender();
    });
}

asio::awaitable<void> SendQueue::senderLoop() {
    for (;;) {
        auto [ec, item] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        --length_;
        struct End {
            SendItem& item;
            ~End() {
                if (item.onEnd) item.onEnd();
            }
        } end{item};
        // An optional send or openWs may hold the lock for a moment. The sender sleeps until it is
        // released rather than polling: a timer's shortest wait is a whole tick on Windows
        // (15.6 ms by default), which a "start" queued behind a position write would pay.
        while (!lock_.tryLockOrNotify([released = lockReleased_] { released->try_send(boost::system::error_code{}); })) {
            auto [closed] = co_await lockReleased_->async_receive(asio::as_tuple(asio::use_awaitable));
            if (closed) co_return;
        }
        struct Unlock {
            SendLock& lock;
            ~Unlock() { lock.unlock(); }
        } unlock{lock_};
        auto writer = hooks_.currentWriter ? hooks_.currentWriter() : nullptr;
        if (!writer) {  // no connection: the item is discarded
            noteDropped();
            continue;
        }
        Status st = co_await asio::co_spawn(writer->executor(), item.run(*writer), asio::use_awaitable);
        if (st) {
            bool connected = hooks_.connected && hooks_.connected();
            log_.error("Error sending message via WebSocket", "error", *st, "error_type", st->kind(),
                       "connection_state", std::string("connected=") + (connected ? "true" : "false"));
        }
    }
}

void SendQueue::noteDropped() const {
    if (hooks_.monitor) hooks_.monitor->dropped();
}

bool SendQueue::tryQueue(SendItem item) {
    // Counted before the hand-over so the sender's decrement can never run first.
    const size_t depth = ++length_;
    if (!channel_.try_send(boost::system::error_code{}, std::move(item))) {
        --length_;
        noteDropped();
        return false;
    }
    if (hooks_.monitor) hooks_.monitor->queued(depth);
    return true;
}

Status SendQueue::sendWsMessage(uint8_t type, ByteView payload) {
    initSendQueue();
    auto bytes = std::make_shared<Bytes>(frame(type, payload));
    if (!tryQueue(SendItem{[bytes](MessageWriter& w) { return writeWhole(*bytes, w); }, {}})) {
        log_.warn("Send queue is full, dropping message");
        return Error("send queue is full");
    }
    return ok();
}

Status SendQueue::sendOptionalWsMessage(uint8_t type, ByteView payload, std::function<void(const Error&)> onWriteError) {
    if (!lock_.tryLock()) {
        log_.debug("Dropping message due to lock contention");
        noteDropped();
        return ok();
    }
    auto writer = hooks_.currentWriter ? hooks_.currentWriter() : nullptr;
    if (!writer) {
        log_.debug("WebSocket connection is nil, cannot send optional message");
        lock_.unlock();
        noteDropped();
        return ok();
    }
    // The write runs on the connection's executor; the lock is released when it completes, so
    // the caller never waits on the network and learns of a failed write through onWriteError.
    auto task = [](std::shared_ptr<MessageWriter> w, Bytes bytes) -> asio::awaitable<Status> {
        co_return co_await w->write(bytes);
    };
    asio::co_spawn(writer->executor(), task(writer, frame(type, payload)),
                   [&lock = lock_, log = log_, connected = hooks_.connected,
                    onWriteError = std::move(onWriteError)](std::exception_ptr e, Status st) {
                       lock.unlock();
                       if (e) {
                           log.error("PANIC in sendOptionalWsMessage", "error", describeException(e));
                           return;
                       }
                       if (!st) return;
                       bool up = connected && connected();
                       log.error("Error sending message via WebSocket", "error", *st, "error_type", st->kind(),
                                 "connection_state", std::string("connected=") + (up ? "true" : "false"));
                       if (onWriteError) onWriteError(*st);
                   });
    return ok();
}

Status SendQueue::EnqueueSendFunc(const std::string& hash, SendItem item) {
    if (hash.empty()) {
        log_.error("Attempted to enqueue send function with empty hash");
        return Error("empty hash");
    }
    std::lock_guard g(pending_->mu);
    if (pending_->hashes.count(hash)) {
        log_.info("Duplicate send request detected, dropping", "hash", hash);
        return Error("duplicate request for hash " + hash);
    }
    pending_->hashes.insert(hash);
    auto inner = std::move(item.onEnd);
    item.onEnd = [pending = pending_, hash, inner = std::move(inner)] {
        if (inner) inner();
        std::lock_guard g(pending->mu);
        pending->hashes.erase(hash);
    };
    initSendQueue();
    if (!tryQueue(std::move(item))) {
        log_.warn("Send queue is full, dropping message", "hash", hash);
        pending_->hashes.erase(hash);
        return Error("send queue full");
    }
    return ok();
}

bool SendQueue::isPending(const std::string& hash) const {
    std::lock_guard g(pending_->mu);
    return pending_->hashes.count(hash) > 0;
}

}  // namespace lumitrove::cloud
