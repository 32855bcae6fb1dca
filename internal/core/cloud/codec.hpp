#pragma once
// MessagePack forms of the cloud messages and the time-server records. Encoders write the
// shortest forms; decoders accept every form of the field's type, skip unknown keys whatever
// they hold, keep the fields read before an error and name the field that failed.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/core/cloud/client_message.hpp"
#include "internal/core/runtime/error.hpp"

namespace lumitrove::cloud {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Time-server query: "send_time", nanoseconds on the process clock.
struct WsClientMessage {
    int64_t SendTime = 0;
    friend bool operator==(const WsClientMessage&, const WsClientMessage&) = default;
};

// Time-server answer.
struct WsServerMessage {
    int64_t EchoedSendTime = 0;  // "echoed_send_time"
    int64_t ServerRecvTime = 0;  // "server_recv_time"
    friend bool operator==(const WsServerMessage&, const WsServerMessage&) = default;
};

// What a decoder leaves: the bytes after the record, and the error that stopped it, if any.
struct Unmarshalled {
    ByteView rest;
    Status error;
};

// Appends the encoding to out; encoding cannot fail.
void MarshalMsg(const ClientMessage& m, Bytes& out);
void MarshalMsg(const WsClientMessage& m, Bytes& out);
void MarshalMsg(const WsServerMessage& m, Bytes& out);
inline Bytes marshal(const auto& m) {
    Bytes out;
    MarshalMsg(m, out);
    return out;
}

// Decodes into m, which keeps whatever was read before an error.
Unmarshalled UnmarshalMsg(ClientMessage& m, ByteView in);
Unmarshalled UnmarshalMsg(WsClientMessage& m, ByteView in);
Unmarshalled UnmarshalMsg(WsServerMessage& m, ByteView in);

// The record's default text form, as log lines show it: "{[h1 h2] sha t 0 c 0 0 art tl sig}".
std::string formatClientMessage(const ClientMessage& m);
// Bytes as a bracketed list of decimal values: "[1 130 161]".
std::string formatByteList(ByteView bytes);

}  // namespace lumitrove::cloud
