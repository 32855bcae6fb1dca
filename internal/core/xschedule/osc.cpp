#include "internal/core/xschedule/osc.hpp"

#include <bit>
#include <cstring>

namespace lumitrove::xschedule {

namespace {

class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    bool done() const { return pos_ == b_.size(); }
    size_t remaining() const { return b_.size() - pos_; }

    Result<uint32_t> u32(const char* what) {
        if (remaining() < 4) return Error(std::string("truncated ") + what);
        uint32_t v = (uint32_t(b_[pos_]) << 24) | (uint32_t(b_[pos_ + 1]) << 16) | (uint32_t(b_[pos_ + 2]) << 8) |
                     uint32_t(b_[pos_ + 3]);
        pos_ += 4;
        return v;
    }
    Result<uint64_t> u64(const char* what) {
        auto hi = u32(what);
        if (!hi) return hi.error();
        auto lo = u32(what);
        if (!lo) return lo.error();
        return (uint64_t(*hi) << 32) | *lo;
    }
    // A NUL-terminated text padded with NULs to a multiple of four bytes.
    Result<std::string> str(const char* what) {
        auto rest = b_.subspan(pos_);
        const void* nul = std::memchr(rest.data(), 0, rest.size());
        if (!nul) return Error(std::string("unterminated ") + what);
        size_t len = static_cast<const uint8_t*>(nul) - rest.data();
        size_t padded = (len + 4) & ~size_t(3);
        if (padded > rest.size()) return Error(std::string("truncated ") + what);
        std::string out(reinterpret_cast<const char*>(rest.data()), len);
        pos_ += padded;
        return out;
    }
    Result<OscBlob> blob() {
        auto n = u32("blob size");
        if (!n) return n.error();
        size_t padded = (size_t(*n) + 3) & ~size_t(3);
        if (*n > remaining() || padded > remaining()) return Error("truncated blob");
        OscBlob out(b_.begin() + pos_, b_.begin() + pos_ + *n);
        pos_ += padded;
        return out;
    }
    std::span<const uint8_t> take(size_t n) {
        auto s = b_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

Result<OscArgument> readArgument(Reader& r, char tag) {
    switch (tag) {
        case 'i': {
            auto v = r.u32("int32 argument");
            if (!v) return v.error();
            return OscArgument(static_cast<int32_t>(*v));
        }
        case 'f': {
            auto v = r.u32("float32 argument");
            if (!v) return v.error();
            return OscArgument(std::bit_cast<float>(*v));
        }
        case 's': {
            auto v = r.str("string argument");
            if (!v) return v.error();
            return OscArgument(std::move(*v));
        }
        case 'S': {
            auto v = r.str("symbol argument");
            if (!v) return v.error();
            return OscArgument(OscSymbol{std::move(*v)});
        }
        case 'b': {
            auto v = r.blob();
            if (!v) return v.error();
            return OscArgument(std::move(*v));
        }
        case 'h': {
            auto v = r.u64("int64 argument");
            if (!v) return v.error();
            return OscArgument(static_cast<int64_t>(*v));
        }
        case 'd': {
            auto v = r.u64("float64 argument");
            if (!v) return v.error();
            return OscArgument(std::bit_cast<double>(*v));
        }
        case 't': {
            auto v = r.u64("time tag argument");
            if (!v) return v.error();
            return OscArgument(OscTimeTag{*v});
        }
        case 'c': {
            auto v = r.u32("char argument");
            if (!v) return v.error();
            return OscArgument(OscChar{static_cast<char>(*v & 0xff)});
        }
        case 'r': {
            auto v = r.u32("rgba argument");
            if (!v) return v.error();
            return OscArgument(OscRgba{*v});
        }
        case 'm': {
            auto v = r.u32("midi argument");
            if (!v) return v.error();
            return OscArgument(OscMidi{*v});
        }
        case 'T': return OscArgument(true);
        case 'F': return OscArgument(false);
        case 'N': return OscArgument(OscNil{});
        case 'I': return OscArgument(OscImpulse{});
        default: return Error("unsupported OSC type tag '" + std::string(1, tag) + "'");
    }
}

Result<OscPacket> decode(std::span<const uint8_t> bytes, int depth);

Result<OscPacket> decodeMessage(std::span<const uint8_t> bytes) {
    Reader r(bytes);
    OscMessage msg;
    auto address = r.str("address");
    if (!address) return address.error();
    msg.address = std::move(*address);
    // Very old senders leave the type tags out: such a message has no arguments.
    if (r.done()) return OscPacket{std::move(msg)};
    auto tags = r.str("type tags");
    if (!tags) return tags.error();
    if (tags->empty() || tags->front() != ',') return Error("type tags do not start with ','");
    for (char tag : std::string_view(*tags).substr(1)) {
        auto arg = readArgument(r, tag);
        if (!arg) return arg.error();
        msg.arguments.push_back(std::move(*arg));
    }
    if (!r.done()) return Error("bytes left after the arguments");
    return OscPacket{std::move(msg)};
}

Result<OscPacket> decodeBundle(std::span<const uint8_t> bytes, int depth) {
    if (depth >= kMaxBundleDepth) return Error("bundles nested too deeply");
    Reader r(bytes);
    auto head = r.str("bundle header");
    if (!head || *head != "#bundle") return Error("not an OSC bundle");
    auto tag = r.u64("bundle time tag");
    if (!tag) return tag.error();
    OscBundle bundle{*tag, {}};
    while (!r.done()) {
        auto size = r.u32("bundle element size");
        if (!size) return size.error();
        if (*size == 0 || *size > r.remaining()) return Error("bad bundle element size");
        auto element = decode(r.take(*size), depth + 1);
        if (!element) return element.error();
        bundle.elements.push_back(std::move(*element));
    }
    return OscPacket{std::move(bundle)};
}

Result<OscPacket> decode(std::span<const uint8_t> bytes, int depth) {
    if (bytes.empty()) return Error("empty OSC packet");
    if (bytes[0] == '#') return decodeBundle(bytes, depth);
    return decodeMessage(bytes);
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
    putU32(out, static_cast<uint32_t>(v >> 32));
    putU32(out, static_cast<uint32_t>(v));
}
void putStr(std::vector<uint8_t>& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
    size_t pad = 4 - s.size() % 4;
    out.insert(out.end(), pad, 0);
}

struct ArgWriter {
    std::vector<uint8_t>& out;
    std::string& tags;
    void operator()(int32_t v) { tags += 'i'; putU32(out, static_cast<uint32_t>(v)); }
    void operator()(float v) { tags += 'f'; putU32(out, std::bit_cast<uint32_t>(v)); }
    void operator()(const std::string& v) { tags += 's'; putStr(out, v); }
    void operator()(const OscBlob& v) {
        tags += 'b';
        putU32(out, static_cast<uint32_t>(v.size()));
        out.insert(out.end(), v.begin(), v.end());
        out.insert(out.end(), (4 - v.size() % 4) % 4, 0);
    }
    void operator()(int64_t v) { tags += 'h'; putU64(out, static_cast<uint64_t>(v)); }
    void operator()(double v) { tags += 'd'; putU64(out, std::bit_cast<uint64_t>(v)); }
    void operator()(OscTimeTag v) { tags += 't'; putU64(out, v.value); }
    void operator()(bool v) { tags += v ? 'T' : 'F'; }
    void operator()(OscNil) { tags += 'N'; }
    void operator()(OscImpulse) { tags += 'I'; }
    void operator()(const OscSymbol& v) { tags += 'S'; putStr(out, v.text); }
    void operator()(OscChar v) { tags += 'c'; putU32(out, static_cast<uint8_t>(v.value)); }
    void operator()(OscRgba v) { tags += 'r'; putU32(out, v.value); }
    void operator()(OscMidi v) { tags += 'm'; putU32(out, v.value); }
};

}  // namespace

Result<OscPacket> decodeOscPacket(std::span<const uint8_t> bytes) { return decode(bytes, 0); }

std::vector<uint8_t> encodeOscPacket(const OscPacket& packet) {
    std::vector<uint8_t> out;
    if (auto* m = std::get_if<OscMessage>(&packet.content)) {
        std::vector<uint8_t> args;
        std::string tags = ",";
        ArgWriter w{args, tags};
        for (const auto& a : m->arguments) std::visit(w, a);
        putStr(out, m->address);
        putStr(out, tags);
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }
    const auto& b = std::get<OscBundle>(packet.content);
    putStr(out, "#bundle");
    putU64(out, b.timeTag);
    for (const auto& e : b.elements) {
        auto bytes = encodeOscPacket(e);
        putU32(out, static_cast<uint32_t>(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

}  // namespace lumitrove::xschedule
