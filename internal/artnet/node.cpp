#include "internal/artnet/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <exception>
#include <memory>

#include "internal/platform/listen_socket.hpp"

namespace lumitrove::artnet {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::udp;

namespace {

constexpr size_t kQueueSize = 10;
// What the node keeps of a datagram.
constexpr size_t kReadBufferSize = 4096;
// What it reads: the largest UDP datagram fits, so the system never has one longer than the
// buffer. Windows fails such a receive with a second completion for the same operation, which
// crashes the program (seen under Wine with a 9000-byte datagram).
constexpr size_t kDatagramBufferSize = 65536;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One datagram in flight: the destination when sending, the source when received.
struct NetPayload {
    udp::endpoint address;
    std::vector<uint8_t> data;
};

template <class T>
using Channel = asio::experimental::concurrent_channel<void(error_code, T)>;

uint8_t protocolCode(uint8_t type) {
    uint8_t code = type & 0x1f;
    return code <= 5 ? code : 0;
}

std::array<uint8_t, 4> ipv4Bytes(const asio::ip::address& ip) {
    if (ip.is_v4()) return ip.to_v4().to_bytes();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes();
    return {};
}

template <size_t N, class Container>
std::array<uint8_t, N> firstBytes(const Container& c) {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N && i < c.size(); ++i) out[i] = static_cast<uint8_t>(c[i]);
    return out;
}

std::string bytesList(const std::vector<uint8_t>& data) {
    std::string out = "[";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(data[i]);
    }
    out += ']';
    return out;
}

std::string describeException(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

std::string styleName(StyleCode style) {
    static const char* names[] = {"Node", "Controller", "Media", "Route", "Backup", "Config", "Visual"};
    auto v = static_cast<uint8_t>(style);
    return v < std::size(names) ? names[v] : std::to_string(v);
}

std::string portTypeName(uint8_t type) {
    static const char* names[] = {"DMX512", "MIDI", "Avab", "Colortran CMX", "ADB 62.5", "Art-Net"};
    uint8_t code = type & 0x1f;
    return code < std::size(names) ? names[code] : "unknown";
}

std::array<uint8_t, 4> NodeConfig::PortTypes() const {
    std::array<uint8_t, 4> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        uint8_t t = 0;
        if (i < InputPorts.size()) t = uint8_t(0x40 | protocolCode(InputPorts[i].Type));
        if (i < OutputPorts.size()) t = uint8_t(((t | 0x80) & ~0x1f) | protocolCode(OutputPorts[i].Type));
        out[i] = t;
    }
    return out;
}

int NodeConfig::NumberOfPorts() const { return int(std::max(InputPorts.size(), OutputPorts.size())); }

std::optional<std::string> NodeConfig::validate() const {
    if (InputPorts.size() > 4)
        return "validation error: more than 4 input ports configured (" + std::to_string(InputPorts.size()) +
               ") for the node, this isn't supported by the library";
    if (OutputPorts.size() > 4)
        return "validation error: more than 4 output ports configured (" + std::to_string(OutputPorts.size()) +
               ") for the node, this isn't supported by the library";
    for (size_t i = 0; i < 4 && i < InputPorts.size() && i < OutputPorts.size(); ++i) {
        auto in = portTypeName(InputPorts[i].Type);
        auto out = portTypeName(OutputPorts[i].Type);
        if (in != out) {
            auto n = std::to_string(i + 1);
            return "validation error: the type (" + in + ") of input port " + n + " has a different type (" + out +
                   ") than output port " + n + ", input and output ports with the same index must have the same type";
        }
    }
    return std::nullopt;
}

ArtPollReply ArtPollReplyFromConfig(const NodeConfig& c) {
    ArtPollReply r;
    r.IPAddress = ipv4Bytes(c.IP);
    r.Port = DefaultPort;
    r.VersionInfo = c.Version;
    r.NetSwitch = c.BaseAddress.Net;
    r.SubSwitch = c.BaseAddress.SubUni;
    r.Oem = c.OEM;
    r.UBEAVersion = c.BiosVersion;
    r.Status1 = c.Status1;
    r.ESTAmanufacturer = firstBytes<2>(c.Manufacturer);
    r.ShortName = firstBytes<18>(c.Name);
    r.LongName = firstBytes<64>(c.Description);
    r.NodeReport = firstBytes<64>(c.Report);
    r.NumPorts = uint16_t(c.NumberOfPorts());
    r.PortTypes = c.PortTypes();
    r.Style = static_cast<uint8_t>(c.Type);
    r.Macaddress = firstBytes<6>(c.Ethernet);
    r.BindIP = ipv4Bytes(c.BindIP);
    r.BindIndex = c.BindIndex;
    r.Status2 = c.Status2;
    return r;
}

// Everything of one run of the node: socket, queues and the callback table taken at Start.
// Tasks hold it by shared_ptr, so it outlives the last of them.
struct Node::Running {
    explicit Running(asio::any_io_executor ex)
        : strand(asio::make_strand(ex)),
          handlers(asio::make_strand(ex)),
          socket(strand),
          sendCh(ex, kQueueSize),
          recvCh(ex, kQueueSize),
          pollCh(ex, kQueueSize),
          pollReplyCh(ex, kQueueSize) {}

    // Wakes every loop and every producer waiting on a full queue; both calls are idempotent.
    void raiseStop() {
        for (auto* ch : {&sendCh, &recvCh}) {
            ch->cancel();
            ch->close();
        }
        pollCh.cancel();
        pollCh.close();
        pollReplyCh.cancel();
        pollReplyCh.close();
    }

    asio::strand<asio::any_io_executor> strand;  // every socket operation runs here
    // Handlers run one at a time in the order the datagrams came: a timecode handled after the
    // zero that followed it would start the song that just ended again.
    asio::strand<asio::any_io_executor> handlers;
    udp::socket socket;
    udp::endpoint local;
    Channel<NetPayload> sendCh;
    Channel<NetPayload> recvCh;
    Channel<ArtPoll> pollCh;
    Channel<ArtPollReply> pollReplyCh;
    std::shared_ptr<const CallbackTable> callbacks;
};

namespace {

// The node's loops. Each holds the node and its run alive until it ends.
asio::awaitable<void> reader(std::shared_ptr<Node> self, std::shared_ptr<Node::Running> run, LoggerPtr log,
                             std::function<bool()> shutdown);
}  // namespace

Node::Node(asio::any_io_executor executor, NodeConfig config, LoggerPtr log, NodeOptions options)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      options_(std::move(options)),
      log_(log->With({{"type", "Node"}})) {}

Node::~Node() = default;

NodePtr NewNode(asio::any_io_executor executor, std::string name, StyleCode style, asio::ip::address ip,
                LoggerPtr logger, NodeOptions options) {
    NodeConfig config;
    config.Name = std::move(name);
    config.Type = style;
    config.IP = ip;
    auto node = std::make_shared<Node>(std::move(executor), std::move(config), std::move(logger), std::move(options));
    std::weak_ptr<Node> weak = node;
    node->RegisterCallback(OpPoll, [weak](const Packet& p) {
        if (auto n = weak.lock()) n->pollHandler(p);
    });
    node->RegisterCallback(OpPollReply, [weak](const Packet& p) {
        if (auto n = weak.lock()) n->pollReplyHandler(p);
    });
    return node;
}

bool Node::isShutdown() const {
    std::lock_guard lock(shutdownLock_);
    return shutdown_;
}

void Node::RegisterCallback(uint16_t opcode, NodeCallbackFn handler) {
    {
        std::lock_guard lock(shutdownLock_);
        if (shutdown_) {
            callbacks_[opcode] = std::move(handler);
            return;
        }
    }
    if (log_->Enabled(LogLevel::Debug))
        log_->Debug("ignoring callback registration: node has already been started", {{"opcode", std::to_string(opcode)}});
}

std::optional<udp::endpoint> Node::localEndpoint() const {
    std::lock_guard lock(shutdownLock_);
    if (!running_ || !running_->socket.is_open()) return std::nullopt;
    return running_->local;
}

boost::system::error_code Node::bindError() const {
    std::lock_guard lock(shutdownLock_);
    return bindError_;
}

std::shared_ptr<Node::Running> Node::currentRun() const {
    std::lock_guard lock(shutdownLock_);
    return running_;
}

namespace {
template <class T>
const T* packetOfKind(const Packet& packet, const Logger& log) {
    const auto* p = std::get_if<T>(&packet);
    if (!p && log.Enabled(LogLevel::Debug)) log.Debug("unknown packet type", {{"packet", describePacket(packet)}});
    return p;
}
}  // namespace

void Node::pollHandler(const Packet& packet) {
    const auto* poll = packetOfKind<ArtPoll>(packet, *log_);
    auto run = currentRun();
    if (!poll || !run) return;
    // The wait for room happens inside the queue, not on a thread; Stop cancels it.
    run->pollCh.async_send(error_code{}, *poll, [run](error_code) {});
}

void Node::pollReplyHandler(const Packet& packet) {
    if (config_.Type != StyleCode::Controller) return;
    const auto* reply = packetOfKind<ArtPollReply>(packet, *log_);
    auto run = currentRun();
    // Nothing in this library consumes the replies, so a full queue drops them rather than piling up.
    if (reply && run) run->pollReplyCh.try_send(error_code{}, *reply);
}

void Node::dispatch(const std::shared_ptr<Running>& run, const Packet& packet) {
    const uint16_t opcode = opcodeOf(packet);
    auto it = run->callbacks->find(opcode);
    if (it == run->callbacks->end() || !it->second) {
        if (log_->Enabled(LogLevel::Debug)) log_->Debug("ignoring unhandled packet", {{"packet", describePacket(packet)}});
        return;
    }
    try {
        it->second(packet);
    } catch (...) {
        // An escaped failure must not unwind through the executor and end the host's thread.
        log_->Error("PANIC in packet handler",
                    {{"error", describeException(std::current_exception())}, {"opcode", std::to_string(opcode)}});
    }
}

namespace {

asio::awaitable<void> reader(std::shared_ptr<Node> self, std::shared_ptr<Node::Running> run, LoggerPtr log,
                             std::function<bool()> shutdown) {
    auto buffer = std::make_unique<std::array<uint8_t, kDatagramBufferSize>>();  // one per run
    udp::endpoint src;
    for (;;) {
        auto [ec, n] = co_await run->socket.async_receive_from(asio::buffer(*buffer), src, kAwait);
        if (shutdown()) co_return;
        if (ec == asio::error::message_size) {
            // Only a datagram beyond UDP's own limit could be longer than the buffer; it is cut too.
            ec = {};
            n = buffer->size();
        }
        n = std::min(n, kReadBufferSize);
        if (ec) {
            // A closed socket can only fail again, so these end the reader instead of spinning.
            if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                co_return;
            log->Error("failed to read from socket: " + ec.message(),
                       {{"src", src.address().to_string()}, {"bytes", std::to_string(n)}});
            continue;
        }
        if (log->Enabled(LogLevel::Debug))
            log->Debug("received packet", {{"src", src.address().to_string()}, {"bytes", std::to_string(n)}});
        NetPayload payload{src, std::vector<uint8_t>(buffer->begin(), buffer->begin() + std::ptrdiff_t(n))};
        auto [sendErr] = co_await run->recvCh.async_send(error_code{}, std::move(payload), kAwait);
        if (sendErr) co_return;
    }
    (void)self;
}

}  // namespace

std::optional<std::string> Node::Start() {
    if (auto err = config_.validate()) return err;
    if (log_->Enabled(LogLevel::Debug))
        log_->Debug("node started", {{"ip", config_.IP.to_string()}, {"type", styleName(config_.Type)}});

    auto run = std::make_shared<Running>(executor_);
    error_code ec;
    {
        // Bound under the lock: a Stop that comes in while the node starts then finds the socket
        // open and closes it, instead of closing nothing and leaving the port held.
        std::lock_guard lock(shutdownLock_);
        if (!shutdown_) return "node has already been started";
        run->callbacks = std::make_shared<const CallbackTable>(callbacks_);
        running_ = run;
        shutdown_ = false;
        run->socket.open(udp::v4(), ec);
        // The timecode is sent to this node alone: a program that binds the port later must fail
        // rather than share it and take part of what arrives.
        if (!ec) ec = platform::reserveExclusiveAddress(run->socket);
        if (!ec) run->socket.set_option(asio::socket_base::broadcast(true), ec);
        if (!ec) run->socket.bind(udp::endpoint(asio::ip::address_v4::any(), options_.listenPort), ec);
        if (!ec) run->local = run->socket.local_endpoint(ec);
        if (ec) {
            error_code ignored;
            run->socket.close(ignored);
        }
        bindError_ = ec;
    }
    if (ec) {
        log_->Error("failed to open socket", {{"error", ec.message()}});
        return ec.message();
    }

    auto self = shared_from_this();
    auto log = log_;
    auto onEnd = [log](const char* name) {
        return [log, name](std::exception_ptr e) {
            if (e) log->Error(std::string("PANIC in ") + name, {{"error", describeException(e)}});
        };
    };

    // Poll-reply loop: the reply is encoded once per start and sent once per ArtPoll.
    asio::co_spawn(
        executor_,
        [](std::shared_ptr<Node> self, std::shared_ptr<Running> run) -> asio::awaitable<void> {
            auto encoded = encodePacket(ArtPollReplyFromConfig(self->config_));
            if (!encoded) {
                self->log_->Error("error creating ArtPollReply packet for self", {{"err", encoded.error}});
                co_return;
            }
            for (;;) {
                auto [ec, poll] = co_await run->pollCh.async_receive(kAwait);
                if (ec) co_return;
                self->log_->Debug("sending ArtPollReply");
                NetPayload reply{self->options_.pollReplyTo, encoded.bytes};
                auto [sendErr] = co_await run->sendCh.async_send(error_code{}, std::move(reply), kAwait);
                if (sendErr) co_return;
            }
        }(self, run),
        onEnd("poll-reply loop"));

    // Receive loop: starts the reader, decodes each datagram and dispatches it on a task of its own,
    // in arrival order.
    asio::co_spawn(
        executor_,
        [](std::shared_ptr<Node> self, std::shared_ptr<Running> run, auto onEnd) -> asio::awaitable<void> {
            asio::co_spawn(run->strand,
                           reader(self, run, self->log_, [weak = std::weak_ptr<Node>(self)] {
                               auto n = weak.lock();
                               return !n || n->isShutdown();
                           }),
                           onEnd("reader"));
            for (;;) {
                // Tuple members by reference: GCC 12 destroys a structured binding twice across co_await.
                auto received = co_await run->recvCh.async_receive(kAwait);
                if (std::get<0>(received)) co_return;
                NetPayload& payload = std::get<1>(received);
                auto decoded = decodePacket(payload.data);
                if (!decoded) {
                    if (self->log_->Enabled(LogLevel::Warn))
                        self->log_->Warn("failed to parse packet: " + decoded.error,
                                         {{"src", payload.address.address().to_string()}, {"data", bytesList(payload.data)}});
                    continue;
                }
                asio::post(run->handlers, [self, run, packet = std::move(*decoded.packet)] { self->dispatch(run, packet); });
            }
        }(self, run, onEnd),
        onEnd("receive loop"));

    // Send loop: one write at a time, on the socket's strand.
    asio::co_spawn(
        run->strand,
        [](std::shared_ptr<Node> self, std::shared_ptr<Running> run) -> asio::awaitable<void> {
            for (;;) {
                auto received = co_await run->sendCh.async_receive(kAwait);
                if (std::get<0>(received) || self->isShutdown()) co_return;
                NetPayload& payload = std::get<1>(received);
                auto [writeErr, n] = co_await run->socket.async_send_to(asio::buffer(payload.data), payload.address, kAwait);
                if (writeErr) {
                    if (self->log_->Enabled(LogLevel::Debug)) self->log_->Debug("error writing packet", {{"error", writeErr.message()}});
                } else if (self->log_->Enabled(LogLevel::Debug)) {
                    self->log_->Debug("packet sent",
                                      {{"dst", payload.address.address().to_string() + ":" + std::to_string(payload.address.port())},
                                       {"bytes", std::to_string(n)}});
                }
            }
        }(self, run),
        onEnd("send loop"));
    return std::nullopt;
}

void Node::Stop() {
    std::shared_ptr<Running> run;
    {
        std::lock_guard lock(shutdownLock_);
        shutdown_ = true;
        run = running_;
    }
    if (!run) return;
    run->raiseStop();
    // Closing on the strand ends the reader's pending read; it then sees the flag and ends quietly.
    asio::dispatch(run->strand, [run, log = log_] {
        if (!run->socket.is_open()) return;
        error_code ec;
        run->socket.close(ec);
        if (ec) log->Info("failed to close read socket: " + ec.message());
    });
}

}  // namespace lumitrove::artnet
