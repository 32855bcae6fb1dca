#include "internal/core/xschedule/osc.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process.hpp"

namespace lumitrove::xschedule {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(OscDecoder, FloatMessageByteForByte) {
    // "/a" padded, ",f" padded, 1.5f big-endian.
    Bytes wire = bytes(std::string_view("/a\0\0,f\0\0\x3f\xc0\x00\x00", 12));
    auto p = decodeOscPacket(wire);
    ASSERT_TRUE(p.ok()) << p.error().message();
    OscMessage want{"/a", {1.5f}};
    EXPECT_EQ(std::get<OscMessage>(p->content), want);
    EXPECT_EQ(encodeOscPacket(*p), wire);
}

TEST(OscDecoder, EveryArgumentTypeRoundTrips) {
    OscMessage m{"/C:\\Show\\Audio\\song.mp3",
                 {int32_t(-7), 2.25f, std::string("abc"), std::string(""), OscBlob{1, 2, 3, 4, 5}, int64_t(1) << 40,
                  0.125, OscTimeTag{0x0123456789abcdefULL}, true, false, OscNil{}, OscImpulse{}, OscSymbol{"sym"},
                  OscChar{'x'}, OscRgba{0x11223344}, OscMidi{0x01020304}}};
    OscPacket packet{m};
    auto wire = encodeOscPacket(packet);
    EXPECT_EQ(wire.size() % 4, 0u);
    auto back = decodeOscPacket(wire);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, packet);
}

TEST(OscDecoder, NestedBundles) {
    OscPacket inner{OscBundle{2, {OscPacket{OscMessage{"/b", {}}}}}};
    OscPacket outer{OscBundle{1, {OscPacket{OscMessage{"/a", {1.0f}}}, inner}}};
    auto back = decodeOscPacket(encodeOscPacket(outer));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, outer);
}

TEST(OscDecoder, MessageWithoutTypeTagsHasNoArguments) {
    auto p = decodeOscPacket(bytes(std::string_view("/ping\0\0\0", 8)));
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(std::get<OscMessage>(p->content).arguments.empty());
}

TEST(OscDecoder, MalformedPackets) {
    OscPacket deep{OscMessage{"/x", {}}};
    for (int i = 0; i < kMaxBundleDepth + 1; ++i) deep = OscPacket{OscBundle{0, {deep}}};
    Bytes tooDeep = encodeOscPacket(deep);

    struct Case {
        std::string name;
        Bytes wire;
        std::string want;
    } cases[] = {
        {"empty", {}, "empty OSC packet"},
        {"unterminated address", bytes("/abc"), "unterminated address"},
        {"address padding cut", bytes(std::string_view("/abcd\0", 6)), "truncated address"},
        {"tags without comma", bytes(std::string_view("/a\0\0f\0\0\0", 8)), "type tags do not start with ','"},
        {"unknown tag", bytes(std::string_view("/a\0\0,q\0\0", 8)), "unsupported OSC type tag 'q'"},
        {"float cut short", bytes(std::string_view("/a\0\0,f\0\0\x3f\xc0", 10)), "truncated float32 argument"},
        {"double cut short", bytes(std::string_view("/a\0\0,d\0\0\0\0\0\0", 12)), "truncated float64 argument"},
        {"blob longer than packet", bytes(std::string_view("/a\0\0,b\0\0\x7f\xff\xff\xff", 12)), "truncated blob"},
        {"string argument unterminated", bytes(std::string_view("/a\0\0,s\0\0abcd", 12)), "unterminated string argument"},
        {"trailing bytes", bytes(std::string_view("/a\0\0,\0\0\0\1\2\3\4", 12)), "bytes left after the arguments"},
        {"bad bundle header", bytes(std::string_view("#bundlX\0\0\0\0\0\0\0\0\0", 16)), "not an OSC bundle"},
        {"bundle without time tag", bytes(std::string_view("#bundle\0\0\0\0\0", 12)), "truncated bundle time tag"},
        {"bundle element too long", bytes(std::string_view("#bundle\0\0\0\0\0\0\0\0\0\0\0\0\x40/a\0\0", 24)),
         "bad bundle element size"},
        {"bundle element of size zero", bytes(std::string_view("#bundle\0\0\0\0\0\0\0\0\0\0\0\0\0", 20)),
         "bad bundle element size"},
        {"bundles nested too deeply", tooDeep, "bundles nested too deeply"},
    };
    for (const auto& c : cases) {
        auto p = decodeOscPacket(c.wire);
        ASSERT_FALSE(p.ok()) << c.name;
        EXPECT_EQ(p.error().message(), c.want) << c.name;
    }
}

// liblo's own encoder as an independent source of packets.
TEST(OscDecoder, DecodesWhatOscsendWrites) {
    if (!std::filesystem::exists("/usr/bin/oscsend")) GTEST_SKIP() << "liblo-tools is not installed";
    testing::TempDir dir;
    auto file = dir / "dump.osc";
    testing::Process p("/usr/bin/oscsend", {"file://" + file.string(), "/Show/song one.mp3", "fisd", "12.5", "42", "hi", "0.25"}, {});
    ASSERT_EQ(p.wait(), 0);
    auto text = testing::readFile(file);
    auto packet = decodeOscPacket(Bytes(text.begin(), text.end()));
    ASSERT_TRUE(packet.ok()) << packet.error().message();
    OscMessage want{"/Show/song one.mp3", {12.5f, int32_t(42), std::string("hi"), 0.25}};
    EXPECT_EQ(std::get<OscMessage>(packet->content), want);
}

}  // namespace
}  // namespace lumitrove::xschedule
