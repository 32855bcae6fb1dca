#include "internal/core/lor/timecode_listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "internal/platform/system.hpp"

namespace lumitrove::lor {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(TimecodeFormat, FormatsAndDetectsZero) {
    EXPECT_EQ(FormatTimecode({1, 2, 3, 4, 3, {}}), "01:02:03:04");
    EXPECT_EQ(FormatTimecode({10, 20, 30, 11, 3, {}}), "10:20:30:11");
    EXPECT_TRUE(isZeroTimecode({0, 0, 0, 0, 0, {}}));
    EXPECT_TRUE(isZeroTimecode({0, 0, 0, 0, 3, {}}));
    EXPECT_FALSE(isZeroTimecode({0, 0, 0, 1, 0, {}}));
    EXPECT_FALSE(isZeroTimecode({1, 0, 0, 0, 0, {}}));
}

TEST(CIDR, ParsesAndMatches) {
    struct Case {
        const char* network;
        const char* address;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1/8", "127.0.0.1", true},
        {"127.0.0.1/8", "127.255.0.9", true},
        {"127.0.0.1/8", "128.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"10.0.0.5/32", "10.0.0.5", true},
        {"10.0.0.5/32", "10.0.0.6", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "fe80::1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"192.168.1.130/25", "192.168.1.200", true},
        {"192.168.1.130/25", "192.168.1.100", false},
        {"fe80::/10", "fe80::1234", true},
        {"fe80::/10", "fec0::1", false},
        {"::1/128", "::1", true},
        {"fe80::/64", "10.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.address);
        auto net = parseCIDR(c.network);
        ASSERT_TRUE(net) << net.error().message();
        EXPECT_EQ(net->contains(asio::ip::make_address(c.address)), c.inside);
    }
    for (const char* bad : {"", "127.0.0.1", "127.0.0.1/", "127.0.0.1/33", "fe80::/129", "/8", "localhost/8",
                            "127.0.0.1/+8", "127.0.0.1/8x", "fe80::1%eth0/64", "1.2.3.4/1000", "1.2.3/8"}) {
        auto net = parseCIDR(bad);
        ASSERT_FALSE(net) << bad;
        EXPECT_EQ(net.error().message(), std::string("invalid CIDR address: ") + bad);
    }
}

platform::NetworkInterface itf(std::string name, std::vector<std::string> addresses) {
    platform::NetworkInterface i{std::move(name), 1, true, false, {}};
    for (auto& a : addresses) i.addresses.push_back({a, 8, a.find(':') == std::string::npos});
    return i;
}

// Drops the 500 ms silence timers, standing in for a silence the timer failed to catch.
class WithoutSilenceTimer final : public Scheduler {
public:
    explicit WithoutSilenceTimer(Scheduler& inner) : inner_(inner) {}
    std::shared_ptr<TimerHandle> after(std::chrono::nanoseconds d, std::function<void()> fn) override {
        if (d == ArtNetListener::kSilenceTimeout) return inner_.after(std::chrono::hours(1000), [] {});
        return inner_.after(d, std::move(fn));
    }
    const Clock& clock() const override { return inner_.clock(); }

private:
    Scheduler& inner_;
};

class ListenerTest : public ::testing::Test {
protected:
    ListenerTest() : guard_(asio::make_work_guard(io_)) {
        thread_ = std::thread([this] { io_.run(); });
        interfaces_ = {itf("lo", {"127.0.0.1", "::1"}), itf("eth0", {"10.0.0.5", "fe80::5"})};
    }
    ~ListenerTest() override {
        if (listener_) listener_->Stop();
        listener_.reset();
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    ArtNetListenerDeps deps() {
        ArtNetListenerDeps d;
        d.executor = io_.get_executor();
        d.log = Logger(cap_);
        d.scheduler = scheduler_;
        d.listInterfaces = [this]() -> Result<std::vector<platform::NetworkInterface>> {
            if (interfaceError_) return Error(*interfaceError_);
            return interfaces_;
        };
        d.nodeLogger = [this] {
            return artnet::NewLogger(
                [this](artnet::LogLevel level, std::string_view msg, const artnet::Fields&) {
                    if (level >= artnet::LogLevel::Error) {
                        std::lock_guard lock(mu_);
                        nodeErrors_.emplace_back(msg);
                    }
                },
                artnet::LogLevel::Debug);
        };
        d.nodeOptions.listenPort = 0;
        d.nodeOptions.pollReplyTo = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 9);
        return d;
    }

    std::shared_ptr<ArtNetListener> make(std::string network = "127.0.0.1/8") {
        LORConfig config;
        config.ArtNetInterface = std::move(network);
        listener_ = std::make_shared<ArtNetListener>(config, deps());
        return listener_;
    }

    void attach() {
        listener_->timecodeHandler.store([this](const TimecodeEvent& e) { record("tc " + FormatTimecode(e)); });
        listener_->apiTrigger.store([this] { record("api"); });
        listener_->stopHandler.store([this] { record("stop"); });
    }
    void record(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
        cv_.notify_all();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    bool waitForCalls(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
    }
    void packet(uint8_t h, uint8_t m, uint8_t s, uint8_t f, uint8_t type = 3) {
        listener_->gotTimeCode(artnet::ArtTimeCode{0, 14, 0, f, s, m, h, type});
    }
    // The listener's own lines after start-up, without the time.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto& l : cap_->lines())
            if (l.find("ArtNet timecode listener started") == std::string::npos) out.push_back(l);
        return out;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    ManualScheduler manual_;
    Scheduler* scheduler_ = &manual_;
    std::shared_ptr<CaptureHandler> cap_ = std::make_shared<CaptureHandler>();
    std::vector<platform::NetworkInterface> interfaces_;
    std::optional<std::string> interfaceError_;
    std::shared_ptr<ArtNetListener> listener_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::vector<std::string> nodeErrors_;
};

constexpr const char* kStart =
    "INFO Detected timecode transition from 00:00:00 to active timecode - triggering API status check newTimecode=";
constexpr const char* kEnd =
    "INFO Detected timecode transition from active to 00:00:00 - possible song end or show stop previouslyActive=true ";
constexpr const char* kSilence = "INFO ArtNet timecode silence detected - sending stop command ";

// A step is a packet ("HH:MM:SS:FF", optionally "/type") or a wait ("+ms").
struct Scenario {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
};

TEST_F(ListenerTest, StateTable) {
    const std::vector<Scenario> scenarios = {
        {"first packet non-zero triggers the API check once",
         {"00:00:05:10", "+33", "00:00:05:11", "+33", "00:00:05:12"},
         {"tc 00:00:05:10", "api", "tc 00:00:05:11", "tc 00:00:05:12"},
         {std::string(kStart) + "00:00:05:10 "}},
        {"first packet zero: no transition", {"00:00:00:00", "+33", "00:00:00:00"}, {"tc 00:00:00:00", "tc 00:00:00:00"}, {}},
        {"zero after running calls stop once",
         {"00:01:00:00", "00:00:00:00", "00:00:00:00", "00:00:00:00"},
         {"tc 00:01:00:00", "api", "tc 00:00:00:00", "stop", "tc 00:00:00:00", "tc 00:00:00:00"},
         {std::string(kStart) + "00:01:00:00 ", kEnd}},
        {"zero counts whatever the type", {"00:01:00:00/0", "00:00:00:00/0"},
         {"tc 00:01:00:00", "api", "tc 00:00:00:00", "stop"}, {std::string(kStart) + "00:01:00:00 ", kEnd}},
        {"500 ms silence after running stops once and the monitor adds nothing",
         {"00:01:00:00", "+100", "00:01:00:03", "+100", "00:01:00:06", "+100", "00:01:00:09", "+499", "+1",
          "+20000"},
         {"tc 00:01:00:00", "api", "tc 00:01:00:03", "tc 00:01:00:06", "tc 00:01:00:09", "stop"},
         {std::string(kStart) + "00:01:00:00 ", kSilence}},
        {"silence after zero also stops", {"00:00:00:00", "+500", "+6000"}, {"tc 00:00:00:00", "stop"}, {kSilence}},
        {"non-zero after silence while running resumes without the API check",
         {"00:01:00:00", "+600", "00:01:00:20"},
         {"tc 00:01:00:00", "api", "stop", "tc 00:01:00:20"},
         {std::string(kStart) + "00:01:00:00 ", kSilence}},
        {"zero after silence while running stops again", {"00:01:00:00", "+600", "00:00:00:00"},
         {"tc 00:01:00:00", "api", "stop", "tc 00:00:00:00", "stop"},
         {std::string(kStart) + "00:01:00:00 ", kSilence, kEnd}},
        {"non-zero after silence at zero triggers the API check", {"00:00:00:00", "+600", "00:00:01:00"},
         {"tc 00:00:00:00", "stop", "tc 00:00:01:00", "api"}, {kSilence, std::string(kStart) + "00:00:01:00 "}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        make();
        ASSERT_EQ(listener_->Start(Context::background()), std::nullopt);
        attach();
        for (const auto& step : s.steps) {
            if (step[0] == '+') {
                manual_.advance(std::chrono::milliseconds(std::stoi(step.substr(1))));
                continue;
            }
            int h, m, sec, f, type = 3;
            ASSERT_GE(std::sscanf(step.c_str(), "%d:%d:%d:%d/%d", &h, &m, &sec, &f, &type), 4);
            packet(uint8_t(h), uint8_t(m), uint8_t(sec), uint8_t(f), uint8_t(type));
        }
        EXPECT_THAT(calls(), ElementsAreArray(s.calls));
        EXPECT_THAT(lines(), ElementsAreArray(s.lines));
        listener_->Stop();
        listener_.reset();
        calls_.clear();
        cap_->clear();
    }
}

TEST_F(ListenerTest, MonitorCatchesASilenceTheTimerMissed) {
    WithoutSilenceTimer withoutSilence(manual_);
    scheduler_ = &withoutSilence;
    make();
    ASSERT_EQ(listener_->Start(Context::background()), std::nullopt);
    attach();
    cap_->clear();
    manual_.advance(4s);
    packet(0, 1, 0, 0);  // at 4 s: the tick at 5 s finds it only 1 s old
    manual_.advance(1s);
    EXPECT_THAT(calls(), ElementsAre("tc 00:01:00:00", "api"));
    manual_.advance(5s);  // tick at 10 s: 6 s old
    EXPECT_THAT(calls(), ElementsAre("tc 00:01:00:00", "api", "stop"));
    manual_.advance(20s);
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_EQ(cap_->count("Extended ArtNet timecode silence detected - sending stop command"), 1u);
    EXPECT_FALSE(listener_->timecodeActive());
    listener_->Stop();  // before the wrapper scheduler goes
    listener_.reset();
}

TEST_F(ListenerTest, FailingHandlersAreLoggedAndProcessingGoesOn) {
    make();
    ASSERT_EQ(listener_->Start(Context::background()), std::nullopt);
    listener_->timecodeHandler.store([this](const TimecodeEvent& e) {
        record("tc " + FormatTimecode(e));
        throw std::runtime_error("tc boom");
    });
    listener_->apiTrigger.store([this] {
        record("api");
        throw std::runtime_error("api boom");
    });
    listener_->stopHandler.store([this] {
        record("stop");
        throw std::runtime_error("stop boom");
    });
    cap_->clear();
    packet(0, 0, 1, 2);
    packet(0, 0, 0, 0);
    packet(0, 0, 1, 3);
    manual_.advance(500ms);
    EXPECT_THAT(calls(), ElementsAre("tc 00:00:01:02", "api", "tc 00:00:00:00", "stop", "tc 00:00:01:03", "api", "stop"));
    std::vector<std::string> errors;
    for (auto& l : cap_->lines())
        if (l.rfind("ERROR", 0) == 0) errors.push_back(l);
    EXPECT_THAT(errors, ElementsAre("ERROR PANIC in timecode handler error=tc boom timecode=00:00:01:02 ",
                                    "ERROR PANIC in API trigger error=api boom ",
                                    "ERROR PANIC in timecode handler error=tc boom timecode=00:00:00:00 ",
                                    "ERROR PANIC in stop handler error=stop boom ",
                                    "ERROR PANIC in timecode handler error=tc boom timecode=00:00:01:03 ",
                                    "ERROR PANIC in API trigger error=api boom ",
                                    "ERROR PANIC in stop handler (silence) error=stop boom "));
}

TEST_F(ListenerTest, PacketsWithoutHandlersOnlyMoveTheState) {
    make();
    ASSERT_EQ(listener_->Start(Context::background()), std::nullopt);
    EXPECT_TRUE(listener_->wasZeroTimecode());
    EXPECT_FALSE(listener_->timecodeActive());
    packet(0, 0, 1, 0);
    EXPECT_FALSE(listener_->wasZeroTimecode());
    EXPECT_TRUE(listener_->timecodeActive());
    listener_->gotTimeCode(artnet::ArtPoll{});  // not a timecode: ignored
    EXPECT_TRUE(listener_->timecodeActive());
    manual_.advance(500ms);
    EXPECT_FALSE(listener_->timecodeActive());
}

TEST_F(ListenerTest, StartErrors) {
    struct Case {
        std::string network;
        std::optional<std::string> listError;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"bogus", std::nullopt, "invalid ArtNet interface: invalid CIDR address: bogus"},
        {"127.0.0.1/8", "getifaddrs: permission denied", "error getting interface addresses: getifaddrs: permission denied"},
        {"192.168.1.0/24", std::nullopt, "no suitable interface found for network 192.168.1.0/24"},
    };
    for (const auto& c : cases) {
        interfaceError_ = c.listError;
        make(c.network);
        auto err = listener_->Start(Context::background());
        ASSERT_TRUE(err.has_value()) << c.network;
        EXPECT_EQ(err->message(), c.error);
        EXPECT_EQ(listener_->node(), nullptr);
        listener_->Stop();
    }
}

// Another program on the Art-Net port: the node cannot bind, and the log says which port and, where
// the host can tell, which program holds it (here this test itself).
class PortTakenTest : public ListenerTest {
protected:
    // Starts a listener on a port this test holds and returns its port-taken line, or "".
    std::string takenLine(std::function<std::optional<platform::ProcessInfo>(uint16_t)> owner) {
        udp::socket holder(io_, udp::endpoint(asio::ip::address_v4::any(), 0));
        port_ = holder.local_endpoint().port();
        auto d = deps();
        d.nodeOptions.listenPort = port_;
        if (owner) d.portOwner = std::move(owner);
        LORConfig config;
        config.ArtNetInterface = "127.0.0.1/8";
        listener_ = std::make_shared<ArtNetListener>(config, d);
        if (listener_->Start(Context::background())) return "listener did not start";
        // The node starts on a task of its own; a Stop before it ran would leave it unstarted.
        for (int i = 0; i < 2500 && !cap_->contains(prefix()); ++i) std::this_thread::sleep_for(2ms);
        (void)listener_->Stop();
        EXPECT_EQ(cap_->count("ERROR ArtNet node failed to start"), 1u);
        for (auto& l : cap_->lines())
            if (l.rfind(prefix(), 0) == 0) return l;
        return {};
    }
    std::string prefix() const {
        return "ERROR ArtNet port is taken by another program, no timecode can be received port=" +
               std::to_string(port_) + " ";
    }
    uint16_t port_ = 0;
};

TEST_F(PortTakenTest, TheLineNamesTheProgramHoldingThePort) {
    auto line = takenLine(nullptr);
    EXPECT_THAT(line, HasSubstr(" pid=" + std::to_string(platform::processId()) + " ")) << line;
    EXPECT_THAT(line, HasSubstr(" program=")) << line;
    EXPECT_THAT(line, ::testing::Not(HasSubstr("program= "))) << line;
}

TEST_F(PortTakenTest, WhereTheHostCannotTellTheLineNamesThePort) {
    auto line = takenLine([](uint16_t) { return std::optional<platform::ProcessInfo>(); });
    EXPECT_EQ(line, prefix());
}

TEST_F(ListenerTest, ChoosesTheFirstAddressInsideTheNetwork) {
    struct Case {
        std::string network;
        std::string ip;
    };
    interfaces_ = {itf("lo", {"127.0.0.1", "::1"}), itf("eth0", {"fe80::5", "10.0.0.5", "10.0.0.6"}),
                   itf("eth1", {"10.0.0.7"})};
    for (const auto& c : std::vector<Case>{{"127.0.0.1/8", "127.0.0.1"}, {"10.0.0.0/8", "10.0.0.5"},
                                           {"10.0.0.7/32", "10.0.0.7"}, {"fe80::/10", "fe80::5"}}) {
        cap_->clear();
        make(c.network);
        ASSERT_EQ(listener_->Start(Context::background()), std::nullopt);
        EXPECT_EQ(listener_->node()->Config().IP.to_string(), c.ip);
        EXPECT_EQ(listener_->node()->Config().Name, "Lumitrove-LOR");
        EXPECT_EQ(cap_->lines().at(0), "INFO ArtNet timecode listener started interface=" + c.network + " ip=" + c.ip + " ");
        listener_->Stop();
    }
}

TEST_F(ListenerTest, DefaultNetworkTakesTheSystemLoopback) {
    auto d = deps();
    d.listInterfaces = nullptr;  // the system's own list
    listener_ = std::make_shared<ArtNetListener>(LORConfig{}, d);
    ASSERT_EQ(listener_->Start(Context::background()), std::nullopt);
    EXPECT_EQ(listener_->node()->Config().IP.to_string(), "127.0.0.1");
}

TEST_F(ListenerTest, TimecodeOverLoopbackReachesTheHandler) {
    make();
    ASSERT_EQ(listener_->Start(Context::background()), std::nullopt);
    attach();
    std::optional<udp::endpoint> local;
    for (int i = 0; i < 500 && !local; ++i) {
        local = listener_->node()->localEndpoint();
        if (!local) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(local);
    udp::socket sender(io_, udp::v4());
    udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), local->port());
    // One io thread keeps packet tasks in arrival order.
    for (auto tc : {artnet::ArtTimeCode{0, 14, 0, 11, 30, 20, 10, 3}, artnet::ArtTimeCode{0, 14, 0, 12, 30, 20, 10, 3},
                    artnet::ArtTimeCode{}}) {
        sender.send_to(asio::buffer(artnet::encodeArtTimeCode(tc)), to);
    }
    ASSERT_TRUE(waitForCalls(5));
    EXPECT_THAT(calls(), ElementsAre("tc 10:20:30:11", "api", "tc 10:20:30:12", "tc 00:00:00:00", "stop"));
    ASSERT_EQ(listener_->Stop(), std::nullopt);
    EXPECT_EQ(cap_->count("ArtNet listener stopped"), 1u);
    EXPECT_EQ(cap_->count("ERROR"), 0u);
    std::lock_guard lock(mu_);
    EXPECT_TRUE(nodeErrors_.empty());
}

TEST_F(ListenerTest, AStopBeforeTheNodesStartTaskRanKeepsThePortFree) {
    // The io thread is busy, so the node's start task waits in the queue while Stop runs.
    std::promise<void> release;
    auto busy = release.get_future().share();
    asio::post(io_, [busy] { busy.wait(); });
    make();
    ASSERT_EQ(listener_->Start(Context::background()), std::nullopt);
    auto node = listener_->node();
    ASSERT_TRUE(node);
    std::thread stopper([this] { listener_->Stop(); });
    std::this_thread::sleep_for(200ms);  // Stop has stopped the node and waits for the start task
    release.set_value();
    stopper.join();
    EXPECT_FALSE(node->localEndpoint()) << "the node started after Stop and holds its port";
    listener_.reset();
}

TEST_F(ListenerTest, StopWhileTheReaderBlocksEndsCleanly) {
    make();
    ASSERT_EQ(listener_->Start(Context::background()), std::nullopt);
    ASSERT_EQ(listener_->Stop(), std::nullopt);  // waits for the node-start task and the monitor
    ASSERT_EQ(listener_->Stop(), std::nullopt);
    EXPECT_EQ(cap_->count("ArtNet listener stopped"), 2u);
    for (auto& l : cap_->lines()) EXPECT_EQ(l.rfind("ERROR", 0), std::string::npos) << l;
    std::lock_guard lock(mu_);
    EXPECT_TRUE(nodeErrors_.empty());
}

TEST_F(ListenerTest, CancelledParentEndsTheMonitor) {
    // Only the monitor could report this silence: a monitor still running after the cancellation
    // would send a stop.
    WithoutSilenceTimer withoutSilence(manual_);
    scheduler_ = &withoutSilence;
    auto parent = Context::background();
    make();
    ASSERT_EQ(listener_->Start(parent), std::nullopt);
    attach();
    packet(0, 1, 0, 0);
    EXPECT_THAT(calls(), ElementsAre("tc 00:01:00:00", "api"));
    parent->cancel();
    manual_.advance(30s);
    EXPECT_THAT(calls(), ElementsAre("tc 00:01:00:00", "api"));
    EXPECT_EQ(cap_->count("Extended ArtNet timecode silence detected"), 0u);
    EXPECT_TRUE(listener_->timecodeActive());
    ASSERT_EQ(listener_->Stop(), std::nullopt);
    listener_.reset();  // before the wrapper scheduler goes
}

TEST_F(ListenerTest, NodeThatCannotBindDoesNotFailStart) {
    udp::socket holder(io_, udp::endpoint(asio::ip::address_v4::any(), 0));
    auto d = deps();
    d.nodeOptions.listenPort = holder.local_endpoint().port();
    listener_ = std::make_shared<ArtNetListener>(LORConfig{}, d);
    ASSERT_EQ(listener_->Start(Context::background()), std::nullopt);
    auto failed = [&] { return cap_->count("ERROR ArtNet node failed to start error=") == 1u; };
    for (int i = 0; i < 500 && !failed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(failed());
    ASSERT_EQ(listener_->Stop(), std::nullopt);
}

}  // namespace
}  // namespace lumitrove::lor
