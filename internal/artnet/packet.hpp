#pragma once
// Art-Net packet codec: pure functions over byte spans. Fields are read and written one by one
// at their published offsets, so the layout never depends on the compiler's struct packing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace lumitrove::artnet {

// Opcodes of the packets the node decodes into their own types.
inline constexpr uint16_t OpPoll = 0x2000;
inline constexpr uint16_t OpPollReply = 0x2100;
inline constexpr uint16_t OpTimeCode = 0x9700;
inline constexpr uint16_t OpDmx = 0x5000;

inline constexpr uint16_t DefaultPort = 6454;
inline constexpr size_t ArtPollReplySize = 239;
inline constexpr size_t ArtTimeCodeSize = 19;
inline constexpr size_t ArtPollSize = 14;

// An Art-Net port address pair.
struct Address {
    uint8_t Net = 0;     // net switch
    uint8_t SubUni = 0;  // sub-net/universe switch
    friend bool operator==(const Address&, const Address&) = default;
};

struct ArtPoll {
    uint8_t ProtVerHi = 0;
    uint8_t ProtVerLo = 14;
    uint8_t Flags = 0;  // TalkToMe
    uint8_t DiagPriority = 0;
    friend bool operator==(const ArtPoll&, const ArtPoll&) = default;
};

struct ArtPollReply {
    std::array<uint8_t, 4> IPAddress{};
    uint16_t Port = DefaultPort;
    uint16_t VersionInfo = 0;
    uint8_t NetSwitch = 0;
    uint8_t SubSwitch = 0;
    uint16_t Oem = 0;
    uint8_t UBEAVersion = 0;
    uint8_t Status1 = 0;
    std::array<uint8_t, 2> ESTAmanufacturer{};
    std::array<uint8_t, 18> ShortName{};
    std::array<uint8_t, 64> LongName{};
    std::array<uint8_t, 64> NodeReport{};
    uint16_t NumPorts = 0;
    std::array<uint8_t, 4> PortTypes{};
    std::array<uint8_t, 4> GoodInput{};
    std::array<uint8_t, 4> GoodOutput{};
    std::array<uint8_t, 4> SwIn{};
    std::array<uint8_t, 4> SwOut{};
    uint8_t SwVideo = 0;
    uint8_t SwMacro = 0;
    uint8_t SwRemote = 0;
    uint8_t Style = 0;
    std::array<uint8_t, 6> Macaddress{};
    std::array<uint8_t, 4> BindIP{};
    uint8_t BindIndex = 0;
    uint8_t Status2 = 0;
    friend bool operator==(const ArtPollReply&, const ArtPollReply&) = default;
};

struct ArtTimeCode {
    uint8_t ProtVerHi = 0;
    uint8_t ProtVerLo = 14;
    uint8_t StreamId = 0;
    uint8_t Frames = 0;
    uint8_t Seconds = 0;
    uint8_t Minutes = 0;
    uint8_t Hours = 0;
    uint8_t Type = 0;  // 0 film, 1 EBU, 2 drop-frame, 3 SMPTE
    friend bool operator==(const ArtTimeCode&, const ArtTimeCode&) = default;
};

// A packet of the standard that the codec recognises by its opcode but does not take apart.
struct UnhandledPacket {
    uint16_t OpCode = 0;
    size_t Length = 0;  // bytes in the datagram
    friend bool operator==(const UnhandledPacket&, const UnhandledPacket&) = default;
};

using Packet = std::variant<ArtPoll, ArtPollReply, ArtTimeCode, UnhandledPacket>;

uint16_t opcodeOf(const Packet& p);
// A short text form for log lines, e.g. "ArtTimeCode{10:20:30:11 type=3}".
std::string describePacket(const Packet& p);
// The name of an opcode of the standard ("ArtDmx"), or nullopt for an unknown one.
std::optional<std::string> opcodeName(uint16_t opcode);

// Decoded packet, or the reason the datagram is not a valid Art-Net packet.
struct DecodeResult {
    std::optional<Packet> packet;
    std::string error;
    explicit operator bool() const { return packet.has_value(); }
};

// Decodes one datagram. Longer datagrams than a layout needs are accepted (later revisions of the
// standard append fields); shorter ones, a wrong ID and unknown opcodes are errors.
DecodeResult decodePacket(std::span<const uint8_t> data);

// Encodes a packet; UnhandledPacket carries no fields to encode and gives an error.
struct EncodeResult {
    std::vector<uint8_t> bytes;
    std::string error;
    explicit operator bool() const { return error.empty(); }
};
EncodeResult encodePacket(const Packet& p);

std::vector<uint8_t> encodeArtPoll(const ArtPoll& p);
std::vector<uint8_t> encodeArtPollReply(const ArtPollReply& p);  // always ArtPollReplySize bytes
std::vector<uint8_t> encodeArtTimeCode(const ArtTimeCode& p);    // always ArtTimeCodeSize bytes

}  // namespace lumitrove::artnet
