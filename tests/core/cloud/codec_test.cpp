#include "internal/core/cloud/codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace lumitrove::cloud {
void PrintTo(const ClientMessage& m, std::ostream* os) { *os << formatClientMessage(m); }
namespace {

using ::testing::HasSubstr;

Bytes hex(std::string_view text) {
    Bytes out;
    std::istringstream in{std::string(text)};
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::string kHash = "ba7816bf8f01cfea414140de";
const Bytes kShaKeyAndHash = cat({hex("a3 73 68 61 b8"), ascii(kHash)});

struct EncodeCase {
    std::string name;
    ClientMessage msg;
    Bytes want;
};

class ClientMessageEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ClientMessageEncoding, IsByteExact) {
    const auto& c = GetParam();
    EXPECT_EQ(marshal(c.msg), c.want);
    // And decodes back to the same record.
    ClientMessage back;
    auto res = UnmarshalMsg(back, c.want);
    EXPECT_FALSE(res.error) << res.error->message();
    EXPECT_TRUE(res.rest.empty());
    EXPECT_EQ(back, c.msg);
}

ClientMessage msg(auto fill) {
    ClientMessage m;
    fill(m);
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, ClientMessageEncoding,
    ::testing::Values(
        EncodeCase{"Empty", {}, hex("80")},
        EncodeCase{"SkewZeroLeftOut", msg([](auto& m) { m.MsgType = "skw"; }), hex("81 a1 74 a3 73 6b 77")},
        EncodeCase{"Command",
                   msg([](auto& m) {
                       m.Hash = kHash;
                       m.MsgType = "cmd";
                       m.Command = "Stop";
                   }),
                   cat({hex("83"), kShaKeyAndHash, hex("a1 74 a3 63 6d 64 a1 63 a4 53 74 6f 70")})},
        EncodeCase{"Position",
                   msg([](auto& m) {
                       m.Hash = kHash;
                       m.MsgType = "pos";
                       m.Position = 12.5;
                       m.Timestamp = 1500.25;
                   }),
                   cat({hex("84"), kShaKeyAndHash,
                        hex("a1 74 a3 70 6f 73 a1 70 cb 40 29 00 00 00 00 00 00 "
                            "a2 74 73 cb 40 97 71 00 00 00 00 00")})},
        EncodeCase{"PositionZeroLeftOut",
                   msg([](auto& m) {
                       m.Hash = kHash;
                       m.MsgType = "pos";
                       m.Timestamp = 1500.25;
                   }),
                   cat({hex("83"), kShaKeyAndHash, hex("a1 74 a3 70 6f 73 a2 74 73 cb 40 97 71 00 00 00 00 00")})},
        EncodeCase{"EmptyCatalogueKeepsEmptyArray",
                   msg([](auto& m) {
                       m.Hashes.emplace();
                       m.MsgType = "cch";
                   }),
                   hex("82 a4 73 68 61 73 90 a1 74 a3 63 63 68")},
        EncodeCase{"Str8For40Chars",
                   msg([](auto& m) { m.Signature = std::string(40, 'x'); }),
                   cat({hex("81 a3 73 69 67 d9 28"), ascii(std::string(40, 'x'))})},
        EncodeCase{"Str8At32Chars",
                   msg([](auto& m) { m.Title = std::string(32, 'y'); }),
                   cat({hex("81 a2 74 6c d9 20"), ascii(std::string(32, 'y'))})},
        EncodeCase{"Str16",
                   msg([](auto& m) { m.Artist = std::string(256, 'a'); }),
                   cat({hex("81 a3 61 72 74 da 01 00"), ascii(std::string(256, 'a'))})},
        EncodeCase{"NegativeSkew", msg([](auto& m) { m.Skew = -2; }), hex("81 a1 73 cb c0 00 00 00 00 00 00 00")},
        EncodeCase{"AllFields",
                   msg([](auto& m) {
                       m.Hashes = std::vector<std::string>{"h1", "h2"};
                       m.Hash = "h";
                       m.MsgType = "t";
                       m.Skew = 1;
                       m.Command = "c";
                       m.Position = 1;
                       m.Timestamp = 1;
                       m.Artist = "a";
                       m.Title = "b";
                       m.Signature = "s";
                   }),
                   hex("8a a4 73 68 61 73 92 a2 68 31 a2 68 32 a3 73 68 61 a1 68 a1 74 a1 74 "
                       "a1 73 cb 3f f0 00 00 00 00 00 00 a1 63 a1 63 a1 70 cb 3f f0 00 00 00 00 00 00 "
                       "a2 74 73 cb 3f f0 00 00 00 00 00 00 a3 61 72 74 a1 61 a2 74 6c a1 62 "
                       "a3 73 69 67 a1 73")}),
    [](const auto& info) { return info.param.name; });

TEST(ClientMessageEncoding, LongListsUseArray16) {
    ClientMessage m;
    m.Hashes = std::vector<std::string>(16, "h");
    auto b = marshal(m);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 9), hex("81 a4 73 68 61 73 dc 00 10"));
    EXPECT_EQ(b.size(), 9u + 16 * 2);
}

TEST(ClientMessageEncoding, AppendsToTheBuffer) {
    Bytes out{1};
    MarshalMsg(ClientMessage{}, out);
    EXPECT_EQ(out, hex("01 80"));
}

struct IntCase {
    int64_t value;
    Bytes want;
};

TEST(WsClientMessageEncoding, ShortestIntegerForms) {
    const Bytes key = cat({hex("81 a9"), ascii("send_time")});
    const std::vector<IntCase> cases = {
        {0, hex("00")},
        {100, hex("64")},
        {127, hex("7f")},
        {128, hex("d1 00 80")},
        {32767, hex("d1 7f ff")},
        {32768, hex("d2 00 00 80 00")},
        {40000, hex("d2 00 00 9c 40")},
        {2147483647, hex("d2 7f ff ff ff")},
        {2147483648LL, hex("d3 00 00 00 00 80 00 00 00")},
        {-1, hex("ff")},
        {-33, hex("d0 df")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(marshal(WsClientMessage{c.value}), cat({key, c.want})) << c.value;
        WsClientMessage back;
        auto res = UnmarshalMsg(back, cat({key, c.want}));
        EXPECT_FALSE(res.error) << c.value;
        EXPECT_EQ(back.SendTime, c.value);
    }
}

Bytes serverMsg(const Bytes& echoed, const Bytes& recv) {
    return cat({hex("82 b0"), ascii("echoed_send_time"), echoed, hex("b0"), ascii("server_recv_time"), recv});
}

TEST(WsServerMessageDecoding, AcceptsEveryIntegerForm) {
    const std::vector<IntCase> cases = {
        {5, hex("05")},
        {-3, hex("fd")},
        {-100, hex("d0 9c")},
        {-300, hex("d1 fe d4")},
        {-70000, hex("d2 ff fe ee 90")},
        {-5000000000LL, hex("d3 ff ff ff fe d5 fa 0e 00")},
        {200, hex("cc c8")},
        {60000, hex("cd ea 60")},
        {4000000000LL, hex("ce ee 6b 28 00")},
        {5000000000LL, hex("cf 00 00 00 01 2a 05 f2 00")},
    };
    for (const auto& c : cases) {
        WsServerMessage m;
        auto res = UnmarshalMsg(m, serverMsg(c.want, hex("01")));
        ASSERT_FALSE(res.error) << c.value << ": " << res.error->message();
        EXPECT_EQ(m.EchoedSendTime, c.value);
        EXPECT_EQ(m.ServerRecvTime, 1);
    }
}

TEST(WsServerMessageDecoding, RefusesWhatIsNotASignedInteger) {
    WsServerMessage m;
    auto res = UnmarshalMsg(m, serverMsg(hex("07"), hex("cf 80 00 00 00 00 00 00 00")));
    ASSERT_TRUE(res.error);
    EXPECT_THAT(res.error->message(), HasSubstr("ServerRecvTime"));
    EXPECT_EQ(m.EchoedSendTime, 7);

    res = UnmarshalMsg(m, serverMsg(hex("cb 3f f0 00 00 00 00 00 00"), hex("01")));
    ASSERT_TRUE(res.error);
    EXPECT_THAT(res.error->message(), HasSubstr("EchoedSendTime"));
}

TEST(WsServerMessageEncoding, RoundTrips) {
    WsServerMessage m{123456789012LL, -4};
    WsServerMessage back;
    auto res = UnmarshalMsg(back, marshal(m));
    EXPECT_FALSE(res.error);
    EXPECT_EQ(back, m);
}

// Decoding of what the cloud may send.
struct DecodeCase {
    std::string name;
    Bytes input;
    ClientMessage want;
    std::string errorFragment;  // empty: no error
};

class ClientMessageDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ClientMessageDecoding, KeepsWhatWasReadAndNamesTheField) {
    const auto& c = GetParam();
    ClientMessage m;
    auto res = UnmarshalMsg(m, c.input);
    if (c.errorFragment.empty()) {
        EXPECT_FALSE(res.error) << res.error->message();
    } else {
        ASSERT_TRUE(res.error);
        EXPECT_THAT(res.error->message(), HasSubstr(c.errorFragment));
    }
    EXPECT_EQ(m, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientMessageDecoding,
    ::testing::Values(
        DecodeCase{"KeysInAnyOrderWithNestedExtraSkipped",
                   cat({hex("83"), kShaKeyAndHash, hex("a1 74 a3 72 65 71"),
                        // "x": {"a": [1, {"b": nil}], "c": bin(2)}
                        hex("a1 78 82 a1 61 92 01 81 a1 62 c0 a1 63 c4 02 00 00")}),
                   msg([](auto& m) {
                       m.Hash = kHash;
                       m.MsgType = "req";
                   }),
                   ""},
        DecodeCase{"EveryUnknownTypeIsSkipped",
                   cat({hex("8c"), hex("a1 61 c3"), hex("a1 62 ca 3f 80 00 00"), hex("a1 71 cf 00 00 00 00 00 00 00 01"),
                        hex("a1 64 d4 01 02"), hex("a1 65 d8 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
                        hex("a1 66 c7 02 05 00 00"), hex("a1 67 dc 00 01 c2"), hex("a1 68 de 00 01 01 02"),
                        hex("a1 69 d9 01 7a"), hex("a1 6a c0"), hex("a1 6b e0"), hex("a1 74 a3 64 69 73")}),
                   msg([](auto& m) { m.MsgType = "dis"; }), ""},
        DecodeCase{"BadHashAfterType",
                   cat({hex("82 a1 74 a3 72 65 71 a3 73 68 61 05")}),
                   msg([](auto& m) { m.MsgType = "req"; }), "Hash"},
        DecodeCase{"BadHashBeforeType",
                   cat({hex("82 a3 73 68 61 05 a1 74 a3 72 65 71")}),
                   {}, "Hash"},
        DecodeCase{"IntegerWhereFloatIsWanted",
                   hex("82 a1 74 a3 64 69 73 a1 70 1e"),
                   msg([](auto& m) { m.MsgType = "dis"; }), "Position"},
        DecodeCase{"Float32Accepted",
                   hex("82 a1 74 a3 64 69 73 a1 70 ca 41 f0 00 00"),
                   msg([](auto& m) {
                       m.MsgType = "dis";
                       m.Position = 30;
                   }),
                   ""},
        DecodeCase{"BadListElementNamesItsIndex",
                   hex("81 a4 73 68 61 73 93 a1 61 a1 62 07"),
                   msg([](auto& m) { m.Hashes = std::vector<std::string>{"a", "b"}; }), "Hashes/2"},
        DecodeCase{"ListNotAnArray", hex("81 a4 73 68 61 73 a1 61"), {}, "Hashes"},
        DecodeCase{"NotAMap", hex("93 01 02 03"), {}, "map"},
        DecodeCase{"Empty", {}, {}, "too few bytes"},
        DecodeCase{"TruncatedValue", hex("82 a1 74 a3 72 65 71 a3 73 68 61 b8 61 62"),
                   msg([](auto& m) { m.MsgType = "req"; }), "Hash"},
        DecodeCase{"MapSizeBeyondData", hex("8f a1 74 a3 72 65 71"),
                   msg([](auto& m) { m.MsgType = "req"; }), "too few bytes"},
        DecodeCase{"BinaryKeyAccepted", hex("81 c4 01 74 a3 72 65 71"),
                   msg([](auto& m) { m.MsgType = "req"; }), ""},
        DecodeCase{"InvalidPrefixInSkippedValue", hex("82 a1 74 a3 72 65 71 a1 7a c1"),
                   msg([](auto& m) { m.MsgType = "req"; }), "z"},
        DecodeCase{"HugeNestedCountsFailFast", hex("81 a1 7a dd ff ff ff ff"), {}, "too few bytes"},
        DecodeCase{"Str32AndMap16", cat({hex("de 00 01 a1 63 db 00 00 00 03"), ascii("abc")}),
                   msg([](auto& m) { m.Command = "abc"; }), ""}),
    [](const auto& info) { return info.param.name; });

TEST(ClientMessageDecoding, ReturnsTheBytesAfterTheRecord) {
    ClientMessage m;
    auto input = hex("81 a1 74 a3 72 65 71 ff ee");
    auto res = UnmarshalMsg(m, input);
    EXPECT_FALSE(res.error);
    EXPECT_EQ(Bytes(res.rest.begin(), res.rest.end()), hex("ff ee"));
}

TEST(ClientMessageDecoding, EveryPrefixOfAValidMessageFailsCleanly) {
    ClientMessage full;
    full.Hashes = std::vector<std::string>{"aa", "bb"};
    full.MsgType = "pos";
    full.Position = 2.5;
    full.Signature = "sig";
    auto b = marshal(full);
    for (size_t n = 0; n < b.size(); ++n) {
        ClientMessage m;
        auto res = UnmarshalMsg(m, ByteView(b.data(), n));
        EXPECT_TRUE(res.error) << n;
    }
}

TEST(ClientMessageText, DefaultForm) {
    ClientMessage m;
    EXPECT_EQ(formatClientMessage(m), "{[]   0  0 0   }");
    m.Hashes = std::vector<std::string>{"a", "b"};
    m.MsgType = "zz";
    m.Position = 1.5;
    EXPECT_EQ(formatClientMessage(m), "{[a b]  zz 0  1.5 0   }");
    EXPECT_EQ(formatByteList(hex("01 82 a1")), "[1 130 161]");
    EXPECT_EQ(formatByteList({}), "[]");
}

}  // namespace
}  // namespace lumitrove::cloud
