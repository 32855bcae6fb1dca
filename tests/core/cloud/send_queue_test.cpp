#include "internal/core/cloud/send_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "internal/core/health/link_monitor.hpp"
#include "internal/core/runtime/executor.hpp"
#include "tests/core/cloud/test_support.hpp"

namespace lumitrove::cloud {
namespace {

using testing::waitUntil;
using namespace std::chrono_literals;

// Collects written messages; while blocked, every write waits (like a slow network).
class FakeWriter : public MessageWriter {
public:
    explicit FakeWriter(asio::any_io_executor ex) : ex_(ex) {}
    asio::any_io_executor executor() override { return ex_; }

    asio::awaitable<Status> write(ByteView m) override {
        co_await gate();
        if (fail) co_return Error("broken pipe", "net.OpError");
        std::lock_guard g(mu_);
        messages_.emplace_back(m.begin(), m.end());
        co_return ok();
    }
    asio::awaitable<Status> writePart(ByteView p, bool fin) override {
        co_await gate();
        std::lock_guard g(mu_);
        current_.insert(current_.end(), p.begin(), p.end());
        ++parts;
        if (fin) messages_.push_back(std::move(current_)), current_.clear();
        co_return ok();
    }

    std::vector<Bytes> messages() const {
        std::lock_guard g(mu_);
        return messages_;
    }
    size_t count() const {
        std::lock_guard g(mu_);
        return messages_.size();
    }

    std::atomic<bool> blocked{false};
    std::atomic<bool> fail{false};
    std::atomic<int> entered{0};
    std::atomic<int> parts{0};

private:
    asio::awaitable<void> gate() {
        ++entered;
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (blocked) {
            t.expires_after(1ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    asio::any_io_executor ex_;
    mutable std::mutex mu_;
    std::vector<Bytes> messages_;
    Bytes current_;
};

class SendQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        writer = std::make_shared<FakeWriter>(rt.executor());
        queue = std::make_unique<SendQueue>(rt.executor(), log, lock,
                                            SendQueue::Hooks{[this]() -> std::shared_ptr<MessageWriter> {
                                                                 return connectionUp ? writer : nullptr;
                                                             },
                                                             [this] { return connectionUp.load() && connectedFlag.load(); },
                                                             &monitor});
        dir = std::filesystem::temp_directory_path() / ("lt-sendq-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        writer->blocked = false;
        rt.stop();
        queue.reset();
        std::filesystem::remove_all(dir);
    }

    std::FILE* file(const std::string& name, size_t size) {
        auto p = dir / name;
        std::ofstream out(p, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 3));
        out.close();
        return std::fopen(p.string().c_str(), "rb");
    }
    static Bytes expectedFile(size_t size) {
        Bytes b{2};
        for (size_t i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 3));
        return b;
    }

    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    Logger log{cap};
    SendLock lock;
    std::atomic<bool> connectionUp{true};
    std::atomic<bool> connectedFlag{true};  // the link's "connected" flag, apart from the writer
    std::shared_ptr<FakeWriter> writer;
    health::LinkMonitor monitor;
    std::unique_ptr<SendQueue> queue;
    std::filesystem::path dir;
    Runtime rt{2, 1};  // stopped first, so no task outlives the queue
};

TEST_F(SendQueueTest, MessagesAreFramedAndSentInOrder) {
    ASSERT_FALSE(queue->sendWsMessage(1, Bytes{0x81, 0xa1}));
    ASSERT_FALSE(queue->sendWsMessage(1, Bytes{}));
    ASSERT_TRUE(waitUntil([&] { return writer->count() == 2; }));
    EXPECT_EQ(writer->messages(), (std::vector<Bytes>{{1, 0x81, 0xa1}, {1}}));
}

// The sender sleeps while another write holds the lock and is woken by its release: nothing of
// its own runs meanwhile (a polling timer would, and waits a whole tick on Windows).
TEST_F(SendQueueTest, TheSenderWaitsForTheLockWithoutPolling) {
    asio::io_context io;
    auto own = std::make_shared<FakeWriter>(io.get_executor());
    SendLock held;
    SendQueue q(io.get_executor(), log, held, SendQueue::Hooks{[own]() -> std::shared_ptr<MessageWriter> { return own; }, {}, nullptr});
    ASSERT_TRUE(held.tryLock());
    ASSERT_FALSE(q.sendWsMessage(1, Bytes{0x81}));
    io.poll();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(io.poll(), 0u) << "the sender ran while the lock was held";
    EXPECT_EQ(own->count(), 0u);
    held.unlock();
    for (int i = 0; i < 1000 && own->count() == 0; ++i) io.run_one_for(10ms);
    EXPECT_EQ(own->messages(), (std::vector<Bytes>{{1, 0x81}}));
    io.poll();
    EXPECT_TRUE(held.tryLock()) << "the sender let go of the lock after its write";
}

TEST_F(SendQueueTest, WhileAFileStreamsTheQueueBoundsAndTheOptionalSendDrops) {
    writer->blocked = true;
    ASSERT_FALSE(queue->EnqueueSendFunc("h1", makeFileStreamItem(file("a", 10000))));
    ASSERT_TRUE(waitUntil([&] { return writer->entered > 0; }));  // the sender holds the file

    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(queue->sendWsMessage(1, Bytes{static_cast<uint8_t>(i % 256)})) << i;
    EXPECT_EQ(queue->queueLength(), 1000u);
    auto full = queue->sendWsMessage(1, Bytes{9});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->message(), "send queue is full");
    EXPECT_EQ(cap->count("WARN Send queue is full, dropping message"), 1u);

    // A second request for the same file is refused while the first is pending.
    auto dup = queue->EnqueueSendFunc("h1", makeFileStreamItem(file("b", 10)));
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->message(), "duplicate request for hash h1");
    EXPECT_TRUE(cap->contains("INFO Duplicate send request detected, dropping hash=h1"));

    EXPECT_FALSE(queue->sendOptionalWsMessage(1, Bytes{5}));
    EXPECT_TRUE(cap->contains("DEBUG Dropping message due to lock contention"));
    // The refused message and the optional one never reach the cloud; the duplicate file is
    // not a lost message, since the first request streams it.
    auto seen = monitor.snapshot(SteadyTime{}, queue->queueLength());
    EXPECT_EQ(seen.dropped, 2u);
    EXPECT_EQ(seen.queueHighWater, 1000u);

    writer->blocked = false;
    ASSERT_TRUE(waitUntil([&] { return writer->count() == 1001; }, 20s));
    auto msgs = writer->messages();
    EXPECT_EQ(msgs[0], expectedFile(10000));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(msgs[1 + i], (Bytes{1, static_cast<uint8_t>(i % 256)})) << i;
    EXPECT_TRUE(waitUntil([&] { return !queue->isPending("h1"); }));
    EXPECT_EQ(queue->queueLength(), 0u);

    // Once sent, the same file may be asked for again.
    EXPECT_FALSE(queue->EnqueueSendFunc("h1", makeFileStreamItem(file("c", 5))));
    ASSERT_TRUE(waitUntil([&] { return writer->count() == 1002; }));
}

TEST_F(SendQueueTest, FilesAreStreamedInBlocksWithTheTypeByteFirst) {
    struct Case {
        size_t size;
        int parts;  // data pieces plus the final empty piece
    };
    for (auto c : {Case{0, 2}, Case{4095, 2}, Case{4096, 2}, Case{4097, 3}, Case{3 * 4096 + 1, 5}}) {
        size_t before = writer->count();
        int partsBefore = writer->parts;
        ASSERT_FALSE(queue->EnqueueSendFunc("h" + std::to_string(c.size), makeFileStreamItem(file("f", c.size))));
        ASSERT_TRUE(waitUntil([&] { return writer->count() == before + 1; }));
        EXPECT_EQ(writer->messages().back(), expectedFile(c.size)) << c.size;
        EXPECT_EQ(writer->parts - partsBefore, c.parts) << c.size;
    }
}

TEST_F(SendQueueTest, WithoutAConnectionItemsAreDiscardedAndReleaseTheirHash) {
    connectionUp = false;
    ASSERT_FALSE(queue->sendWsMessage(1, Bytes{1}));
    ASSERT_FALSE(queue->EnqueueSendFunc("h", makeFileStreamItem(file("a", 100))));
    ASSERT_TRUE(waitUntil([&] { return queue->queueLength() == 0 && !queue->isPending("h"); }));
    EXPECT_EQ(writer->count(), 0u);
    EXPECT_FALSE(cap->contains("ERROR"));

    EXPECT_FALSE(queue->sendOptionalWsMessage(1, Bytes{1}));
    EXPECT_TRUE(cap->contains("DEBUG WebSocket connection is nil, cannot send optional message"));
    EXPECT_EQ(monitor.snapshot(SteadyTime{}, 0).dropped, 3u);
}

TEST_F(SendQueueTest, WriteErrorsAreLoggedWithTheConnectionState) {
    writer->fail = true;
    ASSERT_FALSE(queue->sendWsMessage(1, Bytes{1}));
    ASSERT_TRUE(waitUntil([&] { return cap->contains("Error sending message via WebSocket"); }));
    EXPECT_TRUE(cap->contains(
        "ERROR Error sending message via WebSocket error=broken pipe error_type=net.OpError connection_state=connected=true"));
}

TEST_F(SendQueueTest, AFailedOptionalWriteReachesItsCallerWithTheConnectionState) {
    writer->fail = true;
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected);
        connectedFlag = connected;  // the reader may already have found the connection broken
        std::promise<std::string> reported;
        ASSERT_FALSE(queue->sendOptionalWsMessage(1, Bytes{1}, [&](const Error& e) { reported.set_value(e.message()); }));
        auto got = reported.get_future();
        ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(got.get(), "broken pipe");
        EXPECT_TRUE(cap->contains(std::string("ERROR Error sending message via WebSocket error=broken pipe "
                                              "error_type=net.OpError connection_state=connected=") +
                                  (connected ? "true" : "false")));
    }
}

TEST_F(SendQueueTest, TheSenderIsRestartedAfterAnEscapedFailure) {
    SendItem bad{[](MessageWriter&) -> asio::awaitable<Status> {
                     throw std::runtime_error("boom");
                     co_return ok();
                 },
                 {}};
    ASSERT_FALSE(queue->EnqueueSendFunc("x", std::move(bad)));
    ASSERT_FALSE(queue->sendWsMessage(1, Bytes{7}));
    ASSERT_TRUE(waitUntil([&] { return writer->count() == 1; }));
    EXPECT_TRUE(cap->contains("ERROR PANIC in send queue error=boom"));
    EXPECT_FALSE(queue->isPending("x"));
    EXPECT_EQ(writer->messages()[0], (Bytes{1, 7}));
}

TEST_F(SendQueueTest, EmptyHashIsRefused) {
    auto err = queue->EnqueueSendFunc("", SendItem{});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "empty hash");
    EXPECT_TRUE(cap->contains("ERROR Attempted to enqueue send function with empty hash"));
}

}  // namespace
}  // namespace lumitrove::cloud
