#include "internal/artnet/packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumitrove::artnet {
namespace {

std::vector<uint8_t> withBody(uint16_t opcode, std::vector<uint8_t> body) {
    body.insert(body.begin(), {'A', 'r', 't', '-', 'N', 'e', 't', 0, uint8_t(opcode & 0xff), uint8_t(opcode >> 8)});
    return body;
}

std::vector<uint8_t> header(uint16_t opcode) { return withBody(opcode, {}); }

TEST(ArtNetCodec, DecodesKnownTimeCodeVector) {
    // frames 11, seconds 30, minutes 20, hours 10, type SMPTE
    const std::vector<uint8_t> wire = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x97, 0x00, 0x0e,
                                       0x00, 0x00, 0x0b, 0x1e, 0x14, 0x0a, 0x03};
    auto r = decodePacket(wire);
    ASSERT_TRUE(r) << r.error;
    auto* tc = std::get_if<ArtTimeCode>(&*r.packet);
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->Frames, 11);
    EXPECT_EQ(tc->Seconds, 30);
    EXPECT_EQ(tc->Minutes, 20);
    EXPECT_EQ(tc->Hours, 10);
    EXPECT_EQ(tc->Type, 3);
    EXPECT_EQ(opcodeOf(*r.packet), OpTimeCode);
    EXPECT_EQ(encodeArtTimeCode(*tc), wire);
}

TEST(ArtNetCodec, RoundTrips) {
    ArtPollReply reply;
    reply.IPAddress = {10, 0, 0, 5};
    reply.VersionInfo = 0x0102;
    reply.NetSwitch = 3;
    reply.SubSwitch = 4;
    reply.Oem = 0x2345;
    reply.UBEAVersion = 6;
    reply.Status1 = 7;
    reply.ESTAmanufacturer = {'L', 'T'};
    reply.ShortName[0] = 'x';
    reply.LongName[63] = 'y';
    reply.NodeReport[1] = 'z';
    reply.NumPorts = 2;
    reply.PortTypes = {0xc0, 0x41, 0, 0};
    reply.GoodInput = {1, 2, 3, 4};
    reply.GoodOutput = {5, 6, 7, 8};
    reply.SwIn = {9, 10, 11, 12};
    reply.SwOut = {13, 14, 15, 16};
    reply.SwVideo = 17;
    reply.SwMacro = 18;
    reply.SwRemote = 19;
    reply.Style = 1;
    reply.Macaddress = {1, 2, 3, 4, 5, 6};
    reply.BindIP = {10, 0, 0, 1};
    reply.BindIndex = 2;
    reply.Status2 = 8;
    const std::vector<Packet> cases = {
        ArtPoll{0, 14, 0x02, 0x10},
        ArtTimeCode{0, 14, 0, 29, 59, 59, 23, 0},
        ArtTimeCode{},
        reply,
        ArtPollReply{},
    };
    for (const auto& p : cases) {
        SCOPED_TRACE(describePacket(p));
        auto enc = encodePacket(p);
        ASSERT_TRUE(enc) << enc.error;
        auto dec = decodePacket(enc.bytes);
        ASSERT_TRUE(dec) << dec.error;
        EXPECT_EQ(*dec.packet, p);
    }
}

TEST(ArtNetCodec, PollReplyHasTheStandardLayout) {
    ArtPollReply r;
    r.IPAddress = {192, 168, 1, 20};
    r.VersionInfo = 0x0a0b;
    r.Oem = 0x1234;
    r.NumPorts = 0x0102;
    r.Style = 6;
    r.Macaddress = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    r.BindIP = {1, 2, 3, 4};
    r.Status2 = 0x55;
    auto b = encodeArtPollReply(r);
    ASSERT_EQ(b.size(), 239u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), std::string("Art-Net\0", 8));
    EXPECT_EQ(b[8], 0x00);  // opcode, low byte first
    EXPECT_EQ(b[9], 0x21);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 10, b.begin() + 14), (std::vector<uint8_t>{192, 168, 1, 20}));
    EXPECT_EQ(b[14], 0x36);  // port 6454, low byte first
    EXPECT_EQ(b[15], 0x19);
    EXPECT_EQ(b[16], 0x0a);  // version, high byte first
    EXPECT_EQ(b[17], 0x0b);
    EXPECT_EQ(b[20], 0x12);  // OEM, high byte first
    EXPECT_EQ(b[21], 0x34);
    EXPECT_EQ(b[172], 0x01);  // NumPorts, high byte first
    EXPECT_EQ(b[173], 0x02);
    EXPECT_EQ(b[200], 6);
    EXPECT_EQ(b[201], 0xde);
    EXPECT_EQ(b[206], 0x01);
    EXPECT_EQ(b[207], 1);
    EXPECT_EQ(b[212], 0x55);
    for (size_t i = 213; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << "filler byte " << i;
}

TEST(ArtNetCodec, AcceptsLongerAndOlderPackets) {
    auto tc = encodeArtTimeCode(ArtTimeCode{0, 14, 0, 1, 2, 3, 4, 1});
    tc.resize(40, 0xff);  // fields of a later revision
    auto r = decodePacket(tc);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(std::get<ArtTimeCode>(*r.packet).Hours, 4);

    auto reply = encodeArtPollReply(ArtPollReply{});
    reply.resize(207);  // ends after the MAC address, as older nodes send it
    EXPECT_TRUE(decodePacket(reply));
}

TEST(ArtNetCodec, KnownButUnhandledOpcodes) {
    struct Case {
        uint16_t opcode;
        size_t length;
        std::string text;
    };
    const std::vector<Case> cases = {
        {OpDmx, 530, "ArtDmx{opcode=0x5000 bytes=530}"},
        {0x5200, 14, "ArtSync{opcode=0x5200 bytes=14}"},
        {0xf900, 12, "ArtIpProgReply{opcode=0xf900 bytes=12}"},
    };
    for (const auto& c : cases) {
        auto data = header(c.opcode);
        data.resize(c.length, 0);
        auto r = decodePacket(data);
        ASSERT_TRUE(r) << r.error;
        EXPECT_EQ(*r.packet, Packet(UnhandledPacket{c.opcode, c.length}));
        EXPECT_EQ(describePacket(*r.packet), c.text);
        EXPECT_FALSE(encodePacket(*r.packet));
    }
}

TEST(ArtNetCodec, Rejections) {
    auto badId = encodeArtTimeCode({});
    badId[7] = 'x';
    auto lowerId = encodeArtPoll({});
    lowerId[0] = 'a';
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "Art-Net packet too short: 0 bytes, need 10"},
        {"id only", {'A', 'r', 't', '-', 'N', 'e', 't', 0}, "Art-Net packet too short: 8 bytes, need 10"},
        {"wrong id", badId, "invalid Art-Net packet ID"},
        {"case of id", lowerId, "invalid Art-Net packet ID"},
        {"unknown opcode", withBody(0x1234, {0, 14}), "unknown opcode 0x1234"},
        {"opcode byte order", withBody(0x0097, std::vector<uint8_t>(9, 0)), "unknown opcode 0x0097"},
        {"short timecode", withBody(OpTimeCode, std::vector<uint8_t>(8, 0)),
         "ArtTimeCode packet too short: 18 bytes, need 19"},
        {"short poll", withBody(OpPoll, {0, 14, 0}), "ArtPoll packet too short: 13 bytes, need 14"},
        {"short poll reply", withBody(OpPollReply, std::vector<uint8_t>(196, 0)),
         "ArtPollReply packet too short: 206 bytes, need 207"},
        {"short dmx", withBody(OpDmx, {0}), "ArtDmx packet too short: 11 bytes, need 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodePacket(c.data);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.error, c.error);
    }
}

}  // namespace
}  // namespace lumitrove::artnet
