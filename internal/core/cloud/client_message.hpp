#pragma once
// The record of every type-1 cloud message, and the send operations other parts of the connector
// use. The MessagePack codec and the queue behind these live in the cloud link.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::cloud {

// The first byte of every binary message on the cloud connection.
enum class WireType : uint8_t { Message = 1, File = 2 };

struct ClientMessage {
    std::optional<std::vector<std::string>> Hashes;  // "shas"; absent is not the same as empty
    std::string Hash;                                // "sha"
    std::string MsgType;                             // "t"
    double Skew = 0;                                 // "s"
    std::string Command;                             // "c"
    double Position = 0;                             // "p"
    double Timestamp = 0;                            // "ts"
    std::string Artist;                              // "art"
    std::string Title;                               // "tl"
    std::string Signature;                           // "sig"

    friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// The scalar fields after "shas", in wire order with their wire keys: text(key, string) and
// number(key, double) are called for each, set or not (an empty text or a zero is "not set").
template <class Text, class Number>
void forEachScalarField(const ClientMessage& m, Text&& text, Number&& number) {
    text("sha", m.Hash);
    text("t", m.MsgType);
    number("s", m.Skew);
    text("c", m.Command);
    number("p", m.Position);
    number("ts", m.Timestamp);
    text("art", m.Artist);
    text("tl", m.Title);
    text("sig", m.Signature);
}

// What the bridges need of the cloud link.
class MessageSender {
public:
    virtual ~MessageSender() = default;
    // Queued; fails with "send queue is full" when the queue refuses it.
    virtual Status sendWsMessage(uint8_t type, std::vector<uint8_t> payload) = 0;
    // Written at once, or dropped when the connection is busy or absent. The caller never waits
    // on the network: a write that fails later is handed to onWriteError (when set).
    using WriteErrorHandler = std::function<void(const Error&)>;
    virtual Status sendOptionalWsMessage(uint8_t type, std::vector<uint8_t> payload,
                                         WriteErrorHandler onWriteError) = 0;
};

}  // namespace lumitrove::cloud
