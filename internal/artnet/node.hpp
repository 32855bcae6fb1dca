#pragma once
// An Art-Net node: binds UDP port 6454, answers every ArtPoll with one ArtPollReply and hands
// every decoded packet, on a task of its own, to the handler registered for its opcode.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/artnet/logger.hpp"
#include "internal/artnet/packet.hpp"

namespace lumitrove::artnet {

// Node styles of the standard.
enum class StyleCode : uint8_t { Node = 0, Controller = 1, Media = 2, Route = 3, Backup = 4, Config = 5, Visual = 6 };
// "Node", "Controller", ...; a larger value by its number.
std::string styleName(StyleCode style);

// Port protocol by the low five bits of a port's type: "DMX512", "MIDI", "Avab", "Colortran CMX",
// "ADB 62.5", "Art-Net", else "unknown".
std::string portTypeName(uint8_t type);

struct InputPort {
    artnet::Address Address;
    uint8_t Type = 0;
    uint8_t GoodInput = 0;
};

struct OutputPort {
    artnet::Address Address;
    uint8_t Type = 0;
    uint8_t GoodOutput = 0;
};

// What the node says about itself.
struct NodeConfig {
    uint16_t OEM = 0;
    uint16_t Version = 0;
    uint8_t BiosVersion = 0;
    std::string Manufacturer;
    StyleCode Type = StyleCode::Node;
    std::string Name;
    std::string Description;
    std::vector<uint8_t> Ethernet;
    boost::asio::ip::address IP;
    boost::asio::ip::address BindIP;
    uint8_t BindIndex = 0;
    std::vector<uint8_t> Report;
    uint8_t Status1 = 0;
    uint8_t Status2 = 0;
    artnet::Address BaseAddress;
    std::vector<InputPort> InputPorts;
    std::vector<OutputPort> OutputPorts;

    // The ArtPollReply PortTypes field: bit 6 for an input, bit 7 for an output, low bits the protocol.
    std::array<uint8_t, 4> PortTypes() const;
    // The larger of the numbers of input and output ports.
    int NumberOfPorts() const;
    // The first configuration error, or nullopt.
    std::optional<std::string> validate() const;
};

// The node's ArtPollReply: port always 6454, fields the config does not give stay zero.
ArtPollReply ArtPollReplyFromConfig(const NodeConfig& config);

using NodeCallbackFn = std::function<void(const Packet&)>;

struct NodeOptions {
    // Where ArtPollReply packets go. Tests point this at loopback.
    boost::asio::ip::udp::endpoint pollReplyTo{boost::asio::ip::make_address_v4("2.255.255.255"), DefaultPort};
    // The UDP port the node binds on every local IPv4 address; 0 lets the system choose (tests).
    uint16_t listenPort = DefaultPort;
};

class Node : public std::enable_shared_from_this<Node> {
public:
    // Use NewNode.
    Node(boost::asio::any_io_executor executor, NodeConfig config, LoggerPtr log, NodeOptions options);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Enters handler for opcode while the node is shut down; a running node refuses.
    void RegisterCallback(uint16_t opcode, NodeCallbackFn handler);
    // Validates the config, binds the socket and starts the node's tasks. Returns the error text.
    std::optional<std::string> Start();
    // Raises the stop signal and closes the socket; harmless when never started or already stopped.
    void Stop();

    const NodeConfig& Config() const { return config_; }
    // The bound local endpoint (port chosen by the system when listenPort was 0); nullopt before Start.
    std::optional<boost::asio::ip::udp::endpoint> localEndpoint() const;
    // The socket error of the last Start that failed to bind (empty otherwise), so a caller can
    // tell a port held by another program from other failures.
    boost::system::error_code bindError() const;

    struct Running;  // one run's socket and queues; defined in node.cpp

private:
    friend std::shared_ptr<Node> NewNode(boost::asio::any_io_executor, std::string, StyleCode,
                                          boost::asio::ip::address, LoggerPtr, NodeOptions);
    using CallbackTable = std::map<uint16_t, NodeCallbackFn>;

    bool isShutdown() const;
    std::shared_ptr<Running> currentRun() const;
    void dispatch(const std::shared_ptr<Running>& run, const Packet& packet);
    void pollHandler(const Packet& packet);
    void pollReplyHandler(const Packet& packet);

    boost::asio::any_io_executor executor_;
    NodeConfig config_;
    NodeOptions options_;
    LoggerPtr log_;

    mutable std::mutex shutdownLock_;
    bool shutdown_ = true;
    CallbackTable callbacks_;           // written only while shut down
    std::shared_ptr<Running> running_;  // the socket, queues and callbacks of the current run
    boost::system::error_code bindError_;
};

using NodePtr = std::shared_ptr<Node>;

// A node in the shut-down state whose callbacks hold the built-in ArtPoll and ArtPollReply handlers.
NodePtr NewNode(boost::asio::any_io_executor executor, std::string name, StyleCode style,
                boost::asio::ip::address ip, LoggerPtr logger, NodeOptions options = {});

}  // namespace lumitrove::artnet
