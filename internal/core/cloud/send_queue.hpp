#pragma once
// Every write to the cloud connection goes through here: a bounded queue served by one sender
// task, an optional send that writes at once or drops, and once-per-hash file streams.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/core/cloud/client_message.hpp"
#include "internal/core/cloud/codec.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::health {
class LinkMonitor;
}

namespace lumitrove::cloud {

namespace asio = boost::asio;

// The writing side of one open connection. Its operations must run on executor().
class MessageWriter {
public:
    virtual ~MessageWriter() = default;
    virtual asio::any_io_executor executor() = 0;
    // One whole binary message.
    virtual asio::awaitable<Status> write(ByteView message) = 0;
    // A binary message written piece by piece; the piece with fin ends it.
    virtual asio::awaitable<Status> writePart(ByteView part, bool fin) = 0;
};

// Held by a writer for the whole write of one message or file. It is held across suspension
// points, so it is a flag rather than a std::mutex; the queue's sender is woken when it is
// released, openWs blocks.
class SendLock {
public:
    bool tryLock();
    // Takes the lock, or returns false and has `released` called once, by the thread that next
    // releases it. One such request at a time (the queue's sender); a new one replaces it.
    bool tryLockOrNotify(std::function<void()> released);
    void lockBlocking();
    void unlock();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    std::function<void()> released_;
};

// One queued write: run with the current connection, or discarded when there is none.
// onEnd runs once afterwards in either case (and also when run escapes with an exception).
struct SendItem {
    std::function<asio::awaitable<Status>(MessageWriter&)> run;
    std::function<void()> onEnd;
};

// The file-stream item: one binary message, the type byte 2, then the file in 4096-byte blocks.
// The file is closed when the item ends, runs or not.
SendItem makeFileStreamItem(std::FILE* file);

class SendQueue {
public:
    static constexpr size_t kCapacity = 1000;

    struct Hooks {
        // The current connection's writer, or null; read under the send lock.
        std::function<std::shared_ptr<MessageWriter>()> currentWriter;
        // The connection's "connected" flag, for error lines.
        std::function<bool()> connected;
        // Told the queue's depth and every message that never reaches the cloud; may be null.
        health::LinkMonitor* monitor = nullptr;
    };

    SendQueue(asio::any_io_executor ex, Logger log, SendLock& lock, Hooks hooks);
    ~SendQueue();

    // Starts the sender task once; later calls do nothing.
    void initSendQueue();
    Status sendWsMessage(uint8_t type, ByteView payload);
    // Never waits on the network; a write that fails is logged and handed to onWriteError.
    Status sendOptionalWsMessage(uint8_t type, ByteView payload, std::function<void(const Error&)> onWriteError = {});
    Status EnqueueSendFunc(const std::string& hash, SendItem item);

    // Items waiting, not counting the one being sent.
    size_t queueLength() const { return length_.load(); }
    bool isPending(const std::string& hash) const;

private:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, SendItem)>;
    using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    void startSender();
    asio::awaitable<void> senderLoop();
    bool tryQueue(SendItem item);
    void noteDropped() const;

    asio::any_io_executor ex_;
    Logger log_;
    SendLock& lock_;
    Hooks hooks_;
    Channel channel_;
    // Rung when the send lock is released while the sender waits for it; shared with the lock's
    // request, which may outlive the queue.
    std::shared_ptr<Signal> lockReleased_;
    std::atomic<size_t> length_{0};
    std::once_flag started_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    // Shared with each item's end: an item the sender still holds when the queue goes (its
    // coroutine is destroyed with the executor, later) must not reach into a destroyed queue.
    struct Pending {
        std::mutex mu;
        std::set<std::string> hashes;
    };
    std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

// The type byte followed by the payload.
Bytes frame(uint8_t type, ByteView payload);

}  // namespace lumitrove::cloud
