#include "internal/artnet/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <thread>

namespace lumitrove::artnet {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

struct Line {
    LogLevel level;
    std::string message;
    Fields fields;
};

// Records every node log line; tests wait for lines instead of sleeping.
class LogRecorder {
public:
    LoggerPtr logger() {
        return NewLogger([this](LogLevel level, std::string_view msg, const Fields& f) {
            std::lock_guard lock(mu_);
            lines_.push_back({level, std::string(msg), f});
            cv_.notify_all();
        });
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    size_t count(std::string_view message) const {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (auto& l : lines_) n += l.message == message;
        return n;
    }
    bool waitFor(std::string_view message, size_t n = 1) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] {
            size_t c = 0;
            for (auto& l : lines_) c += l.message == message;
            return c >= n;
        });
    }
    std::vector<Line> atLeast(LogLevel level) const {
        std::vector<Line> out;
        for (auto& l : lines())
            if (l.level >= level) out.push_back(l);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
};

// Counts calls of a handler and keeps the last packet.
class Calls {
public:
    NodeCallbackFn fn() {
        return [this](const Packet& p) {
            std::lock_guard lock(mu_);
            packets_.push_back(p);
            cv_.notify_all();
        };
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return packets_.size() >= n; });
    }
    std::vector<Packet> packets() const {
        std::lock_guard lock(mu_);
        return packets_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Packet> packets_;
};

// One io thread keeps dispatch in arrival order, so a later "marker" packet proves that every
// earlier one has been handled. Replies go to a loopback socket of the test, never to broadcast.
class NodeTest : public ::testing::Test {
protected:
    NodeTest() : guard_(asio::make_work_guard(io_)), replies_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { io_.run(); });
        options_.listenPort = 0;
        options_.pollReplyTo = replies_.local_endpoint();
    }
    ~NodeTest() override {
        for (auto& n : nodes_) n->Stop();
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    NodePtr makeNode(std::string name = "Lumitrove-LOR", StyleCode style = StyleCode::Node) {
        auto n = NewNode(io_.get_executor(), std::move(name), style, asio::ip::make_address("127.0.0.1"), log_.logger(),
                         options_);
        nodes_.push_back(n);
        return n;
    }
    void send(const NodePtr& node, const std::vector<uint8_t>& data) {
        udp::socket s(io_, udp::v4());
        auto port = node->localEndpoint()->port();
        s.send_to(asio::buffer(data), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }
    // Receives one reply datagram, or an empty vector after the timeout.
    std::vector<uint8_t> receiveReply(std::chrono::milliseconds timeout = 5s) {
        // The io thread never reads this socket, so waiting for a datagram here is race-free.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        boost::system::error_code ec;
        while (replies_.available(ec) == 0 && !ec && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (ec || replies_.available(ec) == 0) return {};
        std::vector<uint8_t> buf(1024);
        const size_t n = replies_.receive(asio::buffer(buf), 0, ec);
        if (ec) return {};
        buf.resize(n);
        return buf;
    }
    static std::vector<uint8_t> timecode(uint8_t frames) {
        return encodeArtTimeCode(ArtTimeCode{0, 14, 0, frames, 0, 0, 0, 3});
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    udp::socket replies_;
    std::thread thread_;
    NodeOptions options_;
    LogRecorder log_;
    std::vector<NodePtr> nodes_;
};

TEST_F(NodeTest, EachPollGetsExactlyOneReplyDescribingTheNode) {
    auto node = makeNode();
    ASSERT_EQ(node->Start(), std::nullopt);
    // Only the opcode, address, port, short name and style are set; every other field is zero.
    ArtPollReply expected;
    expected.IPAddress = {127, 0, 0, 1};
    expected.Port = 6454;
    std::string("Lumitrove-LOR").copy(reinterpret_cast<char*>(expected.ShortName.data()), 13);
    expected.Style = 0;
    for (int i = 0; i < 3; ++i) {
        send(node, encodeArtPoll({}));
        auto reply = receiveReply();
        ASSERT_EQ(reply.size(), ArtPollReplySize) << "poll " << i;
        auto decoded = decodePacket(reply);
        ASSERT_TRUE(decoded) << decoded.error;
        EXPECT_EQ(std::get<ArtPollReply>(*decoded.packet), expected);
        EXPECT_EQ(reply, encodeArtPollReply(expected));  // filler and spare bytes zero too
    }
    EXPECT_TRUE(receiveReply(100ms).empty()) << "a poll was answered twice";
    EXPECT_EQ(log_.count("sending ArtPollReply"), 3u);
    EXPECT_TRUE(log_.atLeast(LogLevel::Warn).empty());
}

TEST_F(NodeTest, ABurstOfPollsOverflowingTheQueueIsAnsweredInFull) {
    auto node = makeNode();
    ASSERT_EQ(node->Start(), std::nullopt);
    const int polls = 60;  // six times the queue
    for (int i = 0; i < polls; ++i) send(node, encodeArtPoll({}));
    int replies = 0;
    while (replies < polls && receiveReply().size() == ArtPollReplySize) ++replies;
    EXPECT_EQ(replies, polls);
    EXPECT_TRUE(receiveReply(50ms).empty());
}

TEST_F(NodeTest, OversizedAndGarbageDatagramsAreDroppedAndTheNodeGoesOn) {
    auto node = makeNode();
    Calls timecodes;
    node->RegisterCallback(OpTimeCode, timecodes.fn());
    ASSERT_EQ(node->Start(), std::nullopt);
    std::vector<uint8_t> huge(9000, 7);  // cut to the 4096-byte read buffer
    send(node, huge);
    for (int i = 0; i < 50; ++i) send(node, std::vector<uint8_t>(size_t(i), uint8_t(i)));
    auto longTimecode = timecode(5);
    longTimecode.resize(5000, 0);  // a valid packet with trailing bytes still decodes
    send(node, longTimecode);
    ASSERT_TRUE(timecodes.waitFor(1));
    EXPECT_EQ(std::get<ArtTimeCode>(timecodes.packets()[0]).Frames, 5);
    ASSERT_TRUE(log_.waitFor("failed to parse packet: invalid Art-Net packet ID", 40));
    auto warnings = log_.atLeast(LogLevel::Warn);
    EXPECT_EQ(warnings.size(), 51u);
    EXPECT_EQ(std::count(warnings[0].fields.at("data").begin(), warnings[0].fields.at("data").end(), '7'), 4096);
    EXPECT_TRUE(log_.atLeast(LogLevel::Error).empty());
}

TEST_F(NodeTest, DispatchesByOpcodeAndDropsWhatNoHandlerTakes) {
    auto node = makeNode();
    Calls timecodes;
    node->RegisterCallback(OpTimeCode, timecodes.fn());
    ASSERT_EQ(node->Start(), std::nullopt);

    auto dmx = encodeArtPoll({});
    dmx[9] = 0x50;  // ArtDmx opcode, no handler
    dmx.resize(20, 0);
    auto badId = timecode(1);
    badId[0] = 'X';
    send(node, dmx);
    send(node, encodeArtPollReply(ArtPollReply{}));  // a Node-style node ignores replies silently
    send(node, badId);
    send(node, {1, 2, 3});
    send(node, timecode(7));  // marker: everything before it has been handled
    ASSERT_TRUE(timecodes.waitFor(1));

    auto packets = timecodes.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(std::get<ArtTimeCode>(packets[0]).Frames, 7);

    std::vector<std::string> notable;
    for (auto& l : log_.lines())
        if (l.message != "received packet" && l.message != "node started") notable.push_back(l.message);
    EXPECT_THAT(notable, ::testing::ElementsAre("ignoring unhandled packet", "failed to parse packet: invalid Art-Net packet ID",
                                                "failed to parse packet: Art-Net packet too short: 3 bytes, need 10"));
    auto warnings = log_.atLeast(LogLevel::Warn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1].fields.at("data"), "[1 2 3]");
    EXPECT_EQ(warnings[1].fields.at("src"), "127.0.0.1");
    EXPECT_EQ(warnings[1].fields.at("type"), "Node");
    EXPECT_EQ(log_.lines()[1].message, "received packet");
    EXPECT_EQ(log_.lines()[1].fields.at("bytes"), "20");
}

// On a pool of threads, a handler still sees the datagrams one at a time in the order they came:
// the first handler is slow, and the ones after it must neither overtake nor overlap it.
TEST(NodeOrderTest, HandlersRunOneAtATimeInArrivalOrderOnAPool) {
    asio::thread_pool pool(4);
    LogRecorder log;
    NodeOptions options;
    options.listenPort = 0;
    options.pollReplyTo = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 9);  // never broadcast from a test
    auto node = NewNode(pool.get_executor(), "Lumitrove-LOR", StyleCode::Node, asio::ip::make_address("127.0.0.1"),
                        log.logger(), options);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> order;
    int running = 0, overlaps = 0;
    node->RegisterCallback(OpTimeCode, [&](const Packet& p) {
        const int frames = std::get<ArtTimeCode>(p).Frames;
        std::unique_lock lock(mu);
        overlaps += running++ > 0;
        order.push_back(frames);
        if (frames == 1) cv.wait_for(lock, 300ms, [&] { return order.size() > 1; });  // room to be overtaken
        --running;
        cv.notify_all();
    });
    ASSERT_EQ(node->Start(), std::nullopt);
    udp::socket s(pool, udp::v4());
    const udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), node->localEndpoint()->port());
    for (uint8_t f = 1; f <= 20; ++f) s.send_to(asio::buffer(encodeArtTimeCode(ArtTimeCode{0, 14, 0, f, 0, 0, 0, 3})), to);
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 20 && running == 0; })) << order.size();
    }
    node->Stop();
    pool.join();
    std::vector<int> want(20);
    for (int i = 0; i < 20; ++i) want[size_t(i)] = i + 1;
    EXPECT_EQ(order, want);
    EXPECT_EQ(overlaps, 0);
}

TEST_F(NodeTest, RegistrationIsRefusedOnceRunningAndTheTableStays) {
    auto node = makeNode();
    Calls first, second, polls;
    node->RegisterCallback(OpTimeCode, first.fn());
    node->RegisterCallback(OpPoll, polls.fn());  // replaces the built-in poll handler
    ASSERT_EQ(node->Start(), std::nullopt);
    node->RegisterCallback(OpTimeCode, second.fn());
    ASSERT_EQ(log_.count("ignoring callback registration: node has already been started"), 1u);
    EXPECT_EQ(log_.lines().back().fields.at("opcode"), std::to_string(OpTimeCode));

    send(node, encodeArtPoll({}));
    send(node, timecode(1));
    ASSERT_TRUE(first.waitFor(1));
    ASSERT_TRUE(polls.waitFor(1));
    EXPECT_TRUE(second.packets().empty());
    EXPECT_TRUE(receiveReply(100ms).empty()) << "the replaced poll handler still answered";
}

TEST_F(NodeTest, AFailingHandlerIsLoggedAndTheNodeGoesOn) {
    auto node = makeNode();
    Calls after;
    node->RegisterCallback(OpTimeCode, [&, cb = after.fn()](const Packet& p) {
        if (std::get<ArtTimeCode>(p).Frames == 1) throw std::runtime_error("boom");
        cb(p);
    });
    ASSERT_EQ(node->Start(), std::nullopt);
    send(node, timecode(1));
    send(node, timecode(2));
    ASSERT_TRUE(after.waitFor(1));
    ASSERT_EQ(log_.count("PANIC in packet handler"), 1u);
    auto errors = log_.atLeast(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].fields.at("error"), "boom");
}

TEST_F(NodeTest, StopEndsABlockedReaderQuietlyAndFreesThePort) {
    auto node = makeNode();
    node->Stop();  // never started: harmless
    ASSERT_EQ(node->Start(), std::nullopt);
    auto port = node->localEndpoint()->port();
    node->Stop();
    node->Stop();

    // The port comes free once the close has run on the node's strand.
    bool rebound = false;
    for (int i = 0; i < 200 && !rebound; ++i) {
        udp::socket s(io_, udp::v4());
        boost::system::error_code ec;
        s.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
        rebound = !ec;
        if (!rebound) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(rebound);
    EXPECT_TRUE(log_.atLeast(LogLevel::Info).empty());

    // A stopped node takes registrations again (they apply to a later start).
    node->RegisterCallback(OpTimeCode, [](const Packet&) {});
    EXPECT_EQ(log_.count("ignoring callback registration: node has already been started"), 0u);
}

TEST_F(NodeTest, BindFailureIsReturnedAndLogged) {
    udp::socket holder(io_, udp::endpoint(asio::ip::address_v4::any(), 0));
    options_.listenPort = holder.local_endpoint().port();
    auto node = makeNode();
    auto err = node->Start();
    ASSERT_TRUE(err.has_value());
    // The host's own wording of "address in use" (Windows words it differently).
    EXPECT_THAT(*err, ::testing::HasSubstr(boost::system::error_code(asio::error::address_in_use).message()));
    auto errors = log_.atLeast(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "failed to open socket");
    EXPECT_EQ(errors[0].fields.at("error"), *err);
    EXPECT_FALSE(node->localEndpoint());
    EXPECT_EQ(node->bindError(), asio::error::address_in_use);
    node->Stop();
}

// The timecode is sent to the node alone: a program that comes later must fail to bind the port,
// whether it asks for address reuse or binds a more specific address (which Windows would otherwise
// let it do beside a socket bound to every address, and hand it the datagrams).
TEST_F(NodeTest, APortTheNodeHoldsIsNotShared) {
    auto node = makeNode();
    ASSERT_EQ(node->Start(), std::nullopt);
    const auto port = node->localEndpoint()->port();
    struct Case {
        const char* address;
        bool reuse;
    };
    for (const auto& c : {Case{"0.0.0.0", true}, Case{"127.0.0.1", true}, Case{"127.0.0.1", false}}) {
        SCOPED_TRACE(std::string(c.address) + (c.reuse ? " with address reuse" : ""));
        udp::socket other(io_, udp::v4());
        if (c.reuse) other.set_option(asio::socket_base::reuse_address(true));
        boost::system::error_code ec;
        other.bind(udp::endpoint(asio::ip::make_address_v4(c.address), port), ec);
        EXPECT_TRUE(ec) << "a second socket shares the node's port";
    }
    EXPECT_FALSE(node->bindError());
    node->Stop();
}

TEST_F(NodeTest, InvalidConfigLeavesTheNodeShutDown) {
    // NewNode gives no ports; a config with bad ports comes through the constructor.
    NodeConfig config;
    config.InputPorts.resize(5);
    auto node = std::make_shared<Node>(io_.get_executor(), config, log_.logger(), options_);
    nodes_.push_back(node);
    auto err = node->Start();
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(*err, ::testing::HasSubstr("more than 4 input ports configured (5)"));
    EXPECT_FALSE(node->localEndpoint());
    node->RegisterCallback(OpTimeCode, [](const Packet&) {});
    EXPECT_EQ(log_.count("ignoring callback registration: node has already been started"), 0u);
    EXPECT_EQ(log_.count("node started"), 0u);
}

InputPort in(uint8_t type) { return InputPort{{}, type, 0}; }
OutputPort out(uint8_t type) { return OutputPort{{}, type, 0}; }

TEST(NodeConfigTest, Validation) {
    struct Case {
        const char* name;
        std::vector<InputPort> inputs;
        std::vector<OutputPort> outputs;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"none", {}, {}, std::nullopt},
        {"four each, same types", {in(0), in(1), in(2), in(3)}, {out(0), out(1), out(2), out(3)}, std::nullopt},
        {"five inputs", std::vector<InputPort>(5), {},
         "validation error: more than 4 input ports configured (5) for the node, this isn't supported by the library"},
        {"five outputs", {}, std::vector<OutputPort>(5),
         "validation error: more than 4 output ports configured (5) for the node, this isn't supported by the library"},
        {"inputs are checked first", std::vector<InputPort>(6), std::vector<OutputPort>(7),
         "validation error: more than 4 input ports configured (6) for the node, this isn't supported by the library"},
        {"DMX in, MIDI out at the first index", {in(0)}, {out(1)},
         "validation error: the type (DMX512) of input port 1 has a different type (MIDI) than output port 1, input "
         "and output ports with the same index must have the same type"},
        {"mismatch at the third index", {in(5), in(5), in(4)}, {out(5), out(5), out(2)},
         "validation error: the type (ADB 62.5) of input port 3 has a different type (Avab) than output port 3, input "
         "and output ports with the same index must have the same type"},
        {"every unknown type counts as one", {in(6)}, {out(31)}, std::nullopt},
        {"only the low five bits count", {in(0x40 | 3)}, {out(0x80 | 3)}, std::nullopt},
        {"unpaired indexes are not compared", {in(0), in(1)}, {out(0)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeConfig config;
        config.InputPorts = c.inputs;
        config.OutputPorts = c.outputs;
        EXPECT_EQ(config.validate(), c.error);
    }
}

TEST(NodeConfigTest, RepliesGoToTheArtNetBroadcastAddressByDefault) {
    NodeOptions defaults;
    EXPECT_EQ(defaults.pollReplyTo, udp::endpoint(asio::ip::make_address_v4("2.255.255.255"), 6454));
    EXPECT_EQ(defaults.listenPort, 6454);
}

TEST(NodeConfigTest, PortTypesAndCount) {
    struct Case {
        std::vector<InputPort> inputs;
        std::vector<OutputPort> outputs;
        std::array<uint8_t, 4> types;
        int ports;
    };
    const std::vector<Case> cases = {
        {{}, {}, {0, 0, 0, 0}, 0},
        {{in(0)}, {}, {0x40, 0, 0, 0}, 1},
        {{}, {out(5)}, {0x85, 0, 0, 0}, 1},
        {{in(1), in(2)}, {out(1)}, {0xc1, 0x42, 0, 0}, 2},
        {{in(0x1f)}, {out(7), out(3), out(4)}, {0xc0, 0x83, 0x84, 0}, 3},  // unknown types give code 0
    };
    for (const auto& c : cases) {
        NodeConfig config;
        config.InputPorts = c.inputs;
        config.OutputPorts = c.outputs;
        EXPECT_EQ(config.PortTypes(), c.types);
        EXPECT_EQ(config.NumberOfPorts(), c.ports);
    }
}

TEST(NodeConfigTest, PollReplyFromConfigCutsAndConvertsFields) {
    NodeConfig c;
    c.Name = "exactly-18-bytes!!";
    c.Description = std::string(70, 'd');
    c.Manufacturer = "LTX";
    c.Ethernet = {1, 2, 3, 4, 5, 6, 7};
    c.IP = asio::ip::make_address("::ffff:10.1.2.3");
    c.BindIP = asio::ip::make_address("fe80::1");
    c.Report = std::vector<uint8_t>(80, '#');
    c.BaseAddress = {4, 5};
    c.Type = StyleCode::Visual;
    c.Version = 0x0203;
    c.OEM = 0x00ff;
    auto r = ArtPollReplyFromConfig(c);
    EXPECT_EQ(std::string(r.ShortName.begin(), r.ShortName.end()), "exactly-18-bytes!!");  // no room for a zero
    std::array<uint8_t, 64> longName;
    longName.fill('d');
    EXPECT_EQ(r.LongName, longName);
    EXPECT_EQ(r.ESTAmanufacturer, (std::array<uint8_t, 2>{'L', 'T'}));
    EXPECT_EQ(r.Macaddress, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(r.IPAddress, (std::array<uint8_t, 4>{10, 1, 2, 3}));
    EXPECT_EQ(r.BindIP, (std::array<uint8_t, 4>{}));  // not IPv4
    EXPECT_EQ(r.NodeReport[63], '#');
    EXPECT_EQ(r.NetSwitch, 4);
    EXPECT_EQ(r.SubSwitch, 5);
    EXPECT_EQ(r.Style, 6);
    EXPECT_EQ(r.Port, 6454);
    EXPECT_EQ(r.VersionInfo, 0x0203);
    EXPECT_EQ(r.Oem, 0x00ff);
    EXPECT_EQ(styleName(StyleCode::Visual), "Visual");
    EXPECT_EQ(styleName(StyleCode(9)), "9");
}

}  // namespace
}  // namespace lumitrove::artnet
