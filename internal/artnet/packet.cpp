#include "internal/artnet/packet.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lumitrove::artnet {

namespace {

constexpr std::array<uint8_t, 8> kID = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
constexpr size_t kHeaderSize = 10;  // ID and opcode
// An ArtPollReply without the fields after the MAC address, as older nodes send it.
constexpr size_t kMinPollReplySize = 207;
// ID, opcode and protocol version: the smallest packet of every other opcode.
constexpr size_t kMinOtherSize = 12;

struct OpInfo {
    uint16_t code;
    const char* name;
};

constexpr OpInfo kOpcodes[] = {
    {0x2000, "ArtPoll"},        {0x2100, "ArtPollReply"},    {0x2300, "ArtDiagData"},
    {0x2400, "ArtCommand"},     {0x2700, "ArtDataRequest"},  {0x2800, "ArtDataReply"},
    {0x5000, "ArtDmx"},         {0x5100, "ArtNzs"},          {0x5200, "ArtSync"},
    {0x6000, "ArtAddress"},     {0x7000, "ArtInput"},        {0x8000, "ArtTodRequest"},
    {0x8100, "ArtTodData"},     {0x8200, "ArtTodControl"},   {0x8300, "ArtRdm"},
    {0x8400, "ArtRdmSub"},      {0x9000, "ArtMedia"},        {0x9100, "ArtMediaPatch"},
    {0x9200, "ArtMediaControl"}, {0x9300, "ArtMediaControlReply"}, {0x9700, "ArtTimeCode"},
    {0x9800, "ArtTimeSync"},    {0x9900, "ArtTrigger"},      {0x9a00, "ArtDirectory"},
    {0x9b00, "ArtDirectoryReply"}, {0xa010, "ArtVideoSetup"}, {0xa020, "ArtVideoPalette"},
    {0xa040, "ArtVideoData"},   {0xf000, "ArtMacMaster"},    {0xf100, "ArtMacSlave"},
    {0xf200, "ArtFirmwareMaster"}, {0xf300, "ArtFirmwareReply"}, {0xf400, "ArtFileTnMaster"},
    {0xf500, "ArtFileFnMaster"}, {0xf600, "ArtFileFnReply"}, {0xf800, "ArtIpProg"},
    {0xf900, "ArtIpProgReply"},
};

uint16_t le16(std::span<const uint8_t> d, size_t off) { return uint16_t(d[off] | (d[off + 1] << 8)); }
uint16_t be16(std::span<const uint8_t> d, size_t off) { return uint16_t((d[off] << 8) | d[off + 1]); }

template <size_t N>
std::array<uint8_t, N> bytesAt(std::span<const uint8_t> d, size_t off) {
    std::array<uint8_t, N> out{};
    std::copy_n(d.begin() + off, N, out.begin());
    return out;
}

class Writer {
public:
    explicit Writer(size_t size) : buf_(size, 0) {}
    void header(uint16_t opcode) {
        std::copy(kID.begin(), kID.end(), buf_.begin());
        le16At(8, opcode);
    }
    void u8At(size_t off, uint8_t v) { buf_[off] = v; }
    void le16At(size_t off, uint16_t v) {
        buf_[off] = uint8_t(v & 0xff);
        buf_[off + 1] = uint8_t(v >> 8);
    }
    void be16At(size_t off, uint16_t v) {
        buf_[off] = uint8_t(v >> 8);
        buf_[off + 1] = uint8_t(v & 0xff);
    }
    template <size_t N>
    void bytesAt(size_t off, const std::array<uint8_t, N>& a) {
        std::copy(a.begin(), a.end(), buf_.begin() + off);
    }
    std::vector<uint8_t> take() { return std::move(buf_); }

private:
    std::vector<uint8_t> buf_;
};

std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

std::string shortError(const char* kind, size_t got, size_t want) {
    return std::string(kind) + " packet too short: " + std::to_string(got) + " bytes, need " + std::to_string(want);
}

}  // namespace

std::optional<std::string> opcodeName(uint16_t opcode) {
    for (const auto& op : kOpcodes)
        if (op.code == opcode) return std::string(op.name);
    return std::nullopt;
}

uint16_t opcodeOf(const Packet& p) {
    struct {
        uint16_t operator()(const ArtPoll&) const { return OpPoll; }
        uint16_t operator()(const ArtPollReply&) const { return OpPollReply; }
        uint16_t operator()(const ArtTimeCode&) const { return OpTimeCode; }
        uint16_t operator()(const UnhandledPacket& u) const { return u.OpCode; }
    } visitor;
    return std::visit(visitor, p);
}

std::string describePacket(const Packet& p) {
    if (auto* tc = std::get_if<ArtTimeCode>(&p)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "ArtTimeCode{%02d:%02d:%02d:%02d type=%d}", tc->Hours, tc->Minutes,
                      tc->Seconds, tc->Frames, tc->Type);
        return buf;
    }
    if (auto* poll = std::get_if<ArtPoll>(&p))
        return "ArtPoll{flags=" + std::to_string(poll->Flags) + " priority=" + std::to_string(poll->DiagPriority) + "}";
    if (auto* reply = std::get_if<ArtPollReply>(&p)) {
        auto nameEnd = std::find(reply->ShortName.begin(), reply->ShortName.end(), uint8_t(0));
        return "ArtPollReply{ip=" + std::to_string(reply->IPAddress[0]) + "." + std::to_string(reply->IPAddress[1]) +
               "." + std::to_string(reply->IPAddress[2]) + "." + std::to_string(reply->IPAddress[3]) + " name=" +
               std::string(reply->ShortName.begin(), nameEnd) + " style=" + std::to_string(reply->Style) + "}";
    }
    const auto& u = std::get<UnhandledPacket>(p);
    return opcodeName(u.OpCode).value_or("unknown") + "{opcode=" + hex4(u.OpCode) +
           " bytes=" + std::to_string(u.Length) + "}";
}

DecodeResult decodePacket(std::span<const uint8_t> d) {
    if (d.size() < kHeaderSize) return {std::nullopt, shortError("Art-Net", d.size(), kHeaderSize)};
    if (!std::equal(kID.begin(), kID.end(), d.begin())) return {std::nullopt, "invalid Art-Net packet ID"};
    const uint16_t opcode = le16(d, 8);
    switch (opcode) {
        case OpPoll: {
            if (d.size() < ArtPollSize) return {std::nullopt, shortError("ArtPoll", d.size(), ArtPollSize)};
            return {ArtPoll{d[10], d[11], d[12], d[13]}, {}};
        }
        case OpPollReply: {
            if (d.size() < kMinPollReplySize)
                return {std::nullopt, shortError("ArtPollReply", d.size(), kMinPollReplySize)};
            ArtPollReply r;
            r.IPAddress = bytesAt<4>(d, 10);
            r.Port = le16(d, 14);
            r.VersionInfo = be16(d, 16);
            r.NetSwitch = d[18];
            r.SubSwitch = d[19];
            r.Oem = be16(d, 20);
            r.UBEAVersion = d[22];
            r.Status1 = d[23];
            r.ESTAmanufacturer = bytesAt<2>(d, 24);
            r.ShortName = bytesAt<18>(d, 26);
            r.LongName = bytesAt<64>(d, 44);
            r.NodeReport = bytesAt<64>(d, 108);
            r.NumPorts = be16(d, 172);
            r.PortTypes = bytesAt<4>(d, 174);
            r.GoodInput = bytesAt<4>(d, 178);
            r.GoodOutput = bytesAt<4>(d, 182);
            r.SwIn = bytesAt<4>(d, 186);
            r.SwOut = bytesAt<4>(d, 190);
            r.SwVideo = d[194];
            r.SwMacro = d[195];
            r.SwRemote = d[196];
            r.Style = d[200];
            r.Macaddress = bytesAt<6>(d, 201);
            if (d.size() >= 211) r.BindIP = bytesAt<4>(d, 207);
            if (d.size() >= 212) r.BindIndex = d[211];
            if (d.size() >= 213) r.Status2 = d[212];
            return {r, {}};
        }
        case OpTimeCode: {
            if (d.size() < ArtTimeCodeSize) return {std::nullopt, shortError("ArtTimeCode", d.size(), ArtTimeCodeSize)};
            return {ArtTimeCode{d[10], d[11], d[13], d[14], d[15], d[16], d[17], d[18]}, {}};
        }
        default:
            break;
    }
    if (!opcodeName(opcode)) return {std::nullopt, "unknown opcode " + hex4(opcode)};
    if (d.size() < kMinOtherSize)
        return {std::nullopt, shortError(opcodeName(opcode)->c_str(), d.size(), kMinOtherSize)};
    return {UnhandledPacket{opcode, d.size()}, {}};
}

std::vector<uint8_t> encodeArtPoll(const ArtPoll& p) {
    Writer w(ArtPollSize);
    w.header(OpPoll);
    w.u8At(10, p.ProtVerHi);
    w.u8At(11, p.ProtVerLo);
    w.u8At(12, p.Flags);
    w.u8At(13, p.DiagPriority);
    return w.take();
}

std::vector<uint8_t> encodeArtPollReply(const ArtPollReply& r) {
    Writer w(ArtPollReplySize);
    w.header(OpPollReply);
    w.bytesAt(10, r.IPAddress);
    w.le16At(14, r.Port);
    w.be16At(16, r.VersionInfo);
    w.u8At(18, r.NetSwitch);
    w.u8At(19, r.SubSwitch);
    w.be16At(20, r.Oem);
    w.u8At(22, r.UBEAVersion);
    w.u8At(23, r.Status1);
    w.bytesAt(24, r.ESTAmanufacturer);
    w.bytesAt(26, r.ShortName);
    w.bytesAt(44, r.LongName);
    w.bytesAt(108, r.NodeReport);
    w.be16At(172, r.NumPorts);
    w.bytesAt(174, r.PortTypes);
    w.bytesAt(178, r.GoodInput);
    w.bytesAt(182, r.GoodOutput);
    w.bytesAt(186, r.SwIn);
    w.bytesAt(190, r.SwOut);
    w.u8At(194, r.SwVideo);
    w.u8At(195, r.SwMacro);
    w.u8At(196, r.SwRemote);
    // 197..199 spare
    w.u8At(200, r.Style);
    w.bytesAt(201, r.Macaddress);
    w.bytesAt(207, r.BindIP);
    w.u8At(211, r.BindIndex);
    w.u8At(212, r.Status2);
    // 213..238: fields of later revisions and filler, all zero
    return w.take();
}

std::vector<uint8_t> encodeArtTimeCode(const ArtTimeCode& t) {
    Writer w(ArtTimeCodeSize);
    w.header(OpTimeCode);
    w.u8At(10, t.ProtVerHi);
    w.u8At(11, t.ProtVerLo);
    w.u8At(13, t.StreamId);
    w.u8At(14, t.Frames);
    w.u8At(15, t.Seconds);
    w.u8At(16, t.Minutes);
    w.u8At(17, t.Hours);
    w.u8At(18, t.Type);
    return w.take();
}

EncodeResult encodePacket(const Packet& p) {
    if (auto* poll = std::get_if<ArtPoll>(&p)) return {encodeArtPoll(*poll), {}};
    if (auto* reply = std::get_if<ArtPollReply>(&p)) return {encodeArtPollReply(*reply), {}};
    if (auto* tc = std::get_if<ArtTimeCode>(&p)) return {encodeArtTimeCode(*tc), {}};
    return {{}, "cannot encode " + describePacket(p) + ": no field layout"};
}

}  // namespace lumitrove::artnet
