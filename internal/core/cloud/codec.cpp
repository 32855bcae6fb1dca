#include "internal/core/cloud/codec.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include "internal/core/runtime/log.hpp"

namespace lumitrove::cloud {
namespace {

// ---- writer: only the shortest forms the messages use ----

void putBE(Bytes& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putStr(Bytes& out, std::string_view s) {
    size_t n = s.size();
    if (n <= 31) {
        out.push_back(static_cast<uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        out.push_back(0xd9);
        putBE(out, n, 1);
    } else if (n <= 0xffff) {
        out.push_back(0xda);
        putBE(out, n, 2);
    } else {
        out.push_back(0xdb);
        putBE(out, n, 4);
    }
    out.insert(out.end(), s.begin(), s.end());
}

void putFloat64(Bytes& out, double d) {
    out.push_back(0xcb);
    putBE(out, std::bit_cast<uint64_t>(d), 8);
}

void putArrayHeader(Bytes& out, size_t n) {
    if (n <= 15) {
        out.push_back(static_cast<uint8_t>(0x90 | n));
    } else if (n <= 0xffff) {
        out.push_back(0xdc);
        putBE(out, n, 2);
    } else {
        out.push_back(0xdd);
        putBE(out, n, 4);
    }
}

void putMapHeader(Bytes& out, size_t n) { out.push_back(static_cast<uint8_t>(0x80 | n)); }

void putInt(Bytes& out, int64_t i) {
    if (i >= 0) {
        if (i <= 127) {
            out.push_back(static_cast<uint8_t>(i));
        } else if (i <= 32767) {
            out.push_back(0xd1);
            putBE(out, static_cast<uint64_t>(i), 2);
        } else if (i <= 2147483647) {
            out.push_back(0xd2);
            putBE(out, static_cast<uint64_t>(i), 4);
        } else {
            out.push_back(0xd3);
            putBE(out, static_cast<uint64_t>(i), 8);
        }
        return;
    }
    auto u = static_cast<uint64_t>(i);
    if (i >= -32) {
        out.push_back(static_cast<uint8_t>(u));
    } else if (i >= -128) {
        out.push_back(0xd0);
        putBE(out, u, 1);
    } else if (i >= -32768) {
        out.push_back(0xd1);
        putBE(out, u, 2);
    } else if (i >= -2147483648LL) {
        out.push_back(0xd2);
        putBE(out, u, 4);
    } else {
        out.push_back(0xd3);
        putBE(out, u, 8);
    }
}

// ---- reader ----

std::string_view typeName(uint8_t b) {
    if (b <= 0x7f || b >= 0xe0 || (b >= 0xd0 && b <= 0xd3)) return "int";
    if (b <= 0x8f || b == 0xde || b == 0xdf) return "map";
    if (b <= 0x9f || b == 0xdc || b == 0xdd) return "array";
    if (b <= 0xbf || (b >= 0xd9 && b <= 0xdb)) return "str";
    switch (b) {
        case 0xc0: return "nil";
        case 0xc2:
        case 0xc3: return "bool";
        case 0xc4:
        case 0xc5:
        case 0xc6: return "bin";
        case 0xca: return "float32";
        case 0xcb: return "float64";
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf: return "uint";
        case 0xc1: return "invalid";
        default: return "ext";
    }
}

Error shortError() { return Error("too few bytes left to read object", "msgpack.ErrShortBytes"); }

Error typeError(uint8_t found, std::string_view wanted) {
    return Error("found " + std::string(typeName(found)) + " where " + std::string(wanted) + " was expected",
                 "msgpack.TypeError");
}

class Reader {
public:
    explicit Reader(ByteView in) : p_(in) {}
    ByteView rest() const { return p_; }

    Status mapHeader(uint32_t& n) {
        if (p_.empty()) return shortError();
        uint8_t b = p_[0];
        if ((b & 0xf0) == 0x80) {
            n = b & 0x0f;
            return advance(1);
        }
        if (b == 0xde) return sized(n, 2);
        if (b == 0xdf) return sized(n, 4);
        return typeError(b, "map");
    }

    Status arrayHeader(uint32_t& n) {
        if (p_.empty()) return shortError();
        uint8_t b = p_[0];
        if ((b & 0xf0) == 0x90) {
            n = b & 0x0f;
            return advance(1);
        }
        if (b == 0xdc) return sized(n, 2);
        if (b == 0xdd) return sized(n, 4);
        return typeError(b, "array");
    }

    // Any str form; with allowBin also bin (map keys may be either).
    Status str(std::string& s, bool allowBin = false) {
        if (p_.empty()) return shortError();
        uint8_t b = p_[0];
        uint32_t n = 0;
        Status st;
        if ((b & 0xe0) == 0xa0) {
            n = b & 0x1f;
            st = advance(1);
        } else if (b == 0xd9 || (allowBin && b == 0xc4)) {
            st = sized(n, 1);
        } else if (b == 0xda || (allowBin && b == 0xc5)) {
            st = sized(n, 2);
        } else if (b == 0xdb || (allowBin && b == 0xc6)) {
            st = sized(n, 4);
        } else {
            return typeError(b, "str");
        }
        if (st) return st;
        if (p_.size() < n) return shortError();
        s.assign(reinterpret_cast<const char*>(p_.data()), n);
        return advance(n);
    }

    // A float 64 or a float 32; integers are refused.
    Status float64(double& d) {
        if (p_.empty()) return shortError();
        uint8_t b = p_[0];
        if (b == 0xcb) {
            if (p_.size() < 9) return shortError();
            d = std::bit_cast<double>(be(1, 8));
            return advance(9);
        }
        if (b == 0xca) {
            if (p_.size() < 5) return shortError();
            d = std::bit_cast<float>(static_cast<uint32_t>(be(1, 4)));
            return advance(5);
        }
        return typeError(b, "float64");
    }

    // Any integer form that fits a signed 64-bit value.
    Status int64(int64_t& v) {
        if (p_.empty()) return shortError();
        uint8_t b = p_[0];
        if (b <= 0x7f) {
            v = b;
            return advance(1);
        }
        if (b >= 0xe0) {
            v = static_cast<int8_t>(b);
            return advance(1);
        }
        int n = 0;
        bool isSigned = true;
        switch (b) {
            case 0xd0: n = 1; break;
            case 0xd1: n = 2; break;
            case 0xd2: n = 4; break;
            case 0xd3: n = 8; break;
            case 0xcc: n = 1; isSigned = false; break;
            case 0xcd: n = 2; isSigned = false; break;
            case 0xce: n = 4; isSigned = false; break;
            case 0xcf: n = 8; isSigned = false; break;
            default: return typeError(b, "int");
        }
        if (p_.size() < static_cast<size_t>(1 + n)) return shortError();
        uint64_t u = be(1, n);
        if (isSigned) {
            // Sign-extend from n bytes.
            int shift = 64 - 8 * n;
            v = static_cast<int64_t>(u << shift) >> shift;
        } else {
            if (u > static_cast<uint64_t>(INT64_MAX))
                return Error(std::to_string(u) + " overflows int64", "msgpack.UintOverflow");
            v = static_cast<int64_t>(u);
        }
        return advance(1 + n);
    }

    // Skips one object of any type, nested maps and arrays included, without recursion.
    Status skip() {
        uint64_t pending = 1;
        while (pending > 0) {
            if (p_.empty()) return shortError();
            --pending;
            uint8_t b = p_[0];
            uint64_t size = 1;     // header plus payload bytes
            uint64_t children = 0;  // objects that follow
            if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
                size = 1;
            } else if (b <= 0x8f) {
                children = 2ull * (b & 0x0f);
            } else if (b <= 0x9f) {
                children = b & 0x0f;
            } else if (b <= 0xbf) {
                size = 1 + (b & 0x1f);
            } else {
                auto len = [&](int n) -> std::optional<uint64_t> {
                    if (p_.size() < static_cast<size_t>(1 + n)) return std::nullopt;
                    return be(1, n);
                };
                std::optional<uint64_t> l;
                switch (b) {
                    case 0xc4: if (!(l = len(1))) return shortError(); size = 2 + *l; break;
                    case 0xc5: if (!(l = len(2))) return shortError(); size = 3 + *l; break;
                    case 0xc6: if (!(l = len(4))) return shortError(); size = 5 + *l; break;
                    case 0xc7: if (!(l = len(1))) return shortError(); size = 3 + *l; break;
                    case 0xc8: if (!(l = len(2))) return shortError(); size = 4 + *l; break;
                    case 0xc9: if (!(l = len(4))) return shortError(); size = 6 + *l; break;
                    case 0xca: size = 5; break;
                    case 0xcb: size = 9; break;
                    case 0xcc: case 0xd0: size = 2; break;
                    case 0xcd: case 0xd1: size = 3; break;
                    case 0xce: case 0xd2: size = 5; break;
                    case 0xcf: case 0xd3: size = 9; break;
                    case 0xd4: size = 3; break;
                    case 0xd5: size = 4; break;
                    case 0xd6: size = 6; break;
                    case 0xd7: size = 10; break;
                    case 0xd8: size = 18; break;
                    case 0xd9: if (!(l = len(1))) return shortError(); size = 2 + *l; break;
                    case 0xda: if (!(l = len(2))) return shortError(); size = 3 + *l; break;
                    case 0xdb: if (!(l = len(4))) return shortError(); size = 5 + *l; break;
                    case 0xdc: if (!(l = len(2))) return shortError(); size = 3; children = *l; break;
                    case 0xdd: if (!(l = len(4))) return shortError(); size = 5; children = *l; break;
                    case 0xde: if (!(l = len(2))) return shortError(); size = 3; children = 2 * *l; break;
                    case 0xdf: if (!(l = len(4))) return shortError(); size = 5; children = 2 * *l; break;
                    default: return Error("invalid prefix byte 0xc1", "msgpack.InvalidPrefixError");
                }
            }
            if (p_.size() < size) return shortError();
            p_ = p_.subspan(size);
            // Every object takes at least one byte, so more children than bytes cannot be valid.
            pending += children;
            if (pending > p_.size()) return shortError();
        }
        return std::nullopt;
    }

private:
    uint64_t be(size_t off, int n) const {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | p_[off + i];
        return v;
    }
    Status advance(size_t n) {
        p_ = p_.subspan(n);
        return std::nullopt;
    }
    Status sized(uint32_t& n, int width) {
        if (p_.size() < static_cast<size_t>(1 + width)) return shortError();
        n = static_cast<uint32_t>(be(1, width));
        return advance(1 + width);
    }

    ByteView p_;
};

Error atField(const Error& e, std::string_view field) {
    return Error(std::string(field) + ": " + e.message(), e.kind());
}

// Reads a map whose keys are handed to onKey, which reads the value (returning the error already
// named) or returns false to have it skipped.
template <class OnKey>
Unmarshalled readMap(ByteView in, OnKey onKey) {
    Reader r(in);
    uint32_t n = 0;
    if (auto e = r.mapHeader(n)) return {r.rest(), e};
    std::string key;
    for (uint32_t i = 0; i < n; ++i) {
        if (auto e = r.str(key, true)) return {r.rest(), atField(*e, "key")};
        Status st;
        if (!onKey(key, r, st)) {
            if (auto e = r.skip()) return {r.rest(), atField(*e, key)};
        } else if (st) {
            return {r.rest(), st};
        }
    }
    return {r.rest(), std::nullopt};
}

}  // namespace

void MarshalMsg(const ClientMessage& m, Bytes& out) {
    size_t count = m.Hashes ? 1 : 0;
    forEachScalarField(
        m, [&](std::string_view, const std::string& v) { count += !v.empty(); },
        [&](std::string_view, double v) { count += v != 0; });
    putMapHeader(out, count);
    if (m.Hashes) {
        putStr(out, "shas");
        putArrayHeader(out, m.Hashes->size());
        for (const auto& h : *m.Hashes) putStr(out, h);
    }
    forEachScalarField(
        m,
        [&](std::string_view key, const std::string& v) {
            if (v.empty()) return;
            putStr(out, key);
            putStr(out, v);
        },
        [&](std::string_view key, double v) {
            if (v == 0) return;
            putStr(out, key);
            putFloat64(out, v);
        });
}

void MarshalMsg(const WsClientMessage& m, Bytes& out) {
    putMapHeader(out, 1);
    putStr(out, "send_time");
    putInt(out, m.SendTime);
}

void MarshalMsg(const WsServerMessage& m, Bytes& out) {
    putMapHeader(out, 2);
    putStr(out, "echoed_send_time");
    putInt(out, m.EchoedSendTime);
    putStr(out, "server_recv_time");
    putInt(out, m.ServerRecvTime);
}

Unmarshalled UnmarshalMsg(ClientMessage& m, ByteView in) {
    return readMap(in, [&](const std::string& key, Reader& r, Status& st) {
        auto text = [&](std::string& field, std::string_view name) {
            if (auto e = r.str(field)) st = atField(*e, name);
        };
        auto number = [&](double& field, std::string_view name) {
            if (auto e = r.float64(field)) st = atField(*e, name);
        };
        if (key == "shas") {
            uint32_t n = 0;
            if (auto e = r.arrayHeader(n)) {
                st = atField(*e, "Hashes");
                return true;
            }
            m.Hashes.emplace();
            for (uint32_t i = 0; i < n; ++i) {
                std::string h;
                if (auto e = r.str(h)) {
                    st = atField(*e, "Hashes/" + std::to_string(i));
                    return true;
                }
                m.Hashes->push_back(std::move(h));
            }
        } else if (key == "sha") {
            text(m.Hash, "Hash");
        } else if (key == "t") {
            text(m.MsgType, "MsgType");
        } else if (key == "s") {
            number(m.Skew, "Skew");
        } else if (key == "c") {
            text(m.Command, "Command");
        } else if (key == "p") {
            number(m.Position, "Position");
        } else if (key == "ts") {
            number(m.Timestamp, "Timestamp");
        } else if (key == "art") {
            text(m.Artist, "Artist");
        } else if (key == "tl") {
            text(m.Title, "Title");
        } else if (key == "sig") {
            text(m.Signature, "Signature");
        } else {
            return false;
        }
        return true;
    });
}

Unmarshalled UnmarshalMsg(WsClientMessage& m, ByteView in) {
    return readMap(in, [&](const std::string& key, Reader& r, Status& st) {
        if (key != "send_time") return false;
        if (auto e = r.int64(m.SendTime)) st = atField(*e, "SendTime");
        return true;
    });
}

Unmarshalled UnmarshalMsg(WsServerMessage& m, ByteView in) {
    return readMap(in, [&](const std::string& key, Reader& r, Status& st) {
        if (key == "echoed_send_time") {
            if (auto e = r.int64(m.EchoedSendTime)) st = atField(*e, "EchoedSendTime");
        } else if (key == "server_recv_time") {
            if (auto e = r.int64(m.ServerRecvTime)) st = atField(*e, "ServerRecvTime");
        } else {
            return false;
        }
        return true;
    });
}

std::string formatClientMessage(const ClientMessage& m) {
    std::string s = "{[";
    if (m.Hashes) {
        for (size_t i = 0; i < m.Hashes->size(); ++i) {
            if (i) s += ' ';
            s += (*m.Hashes)[i];
        }
    }
    s += "] " + m.Hash + " " + m.MsgType + " " + formatGoFloat(m.Skew) + " " + m.Command + " " +
         formatGoFloat(m.Position) + " " + formatGoFloat(m.Timestamp) + " " + m.Artist + " " + m.Title + " " +
         m.Signature + "}";
    return s;
}

std::string formatByteList(ByteView bytes) {
    std::string s = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += std::to_string(bytes[i]);
    }
    return s + "]";
}

}  // namespace lumitrove::cloud
