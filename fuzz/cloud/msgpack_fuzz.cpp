// The MessagePack decoders on arbitrary bytes: no crash, and whatever decodes cleanly encodes
// back to bytes that decode to the same record.
#include <cstdlib>

#include "internal/core/cloud/codec.hpp"

using namespace lumitrove::cloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView in(data, size);
    ClientMessage m;
    auto res = UnmarshalMsg(m, in);
    if (!res.error) {
        Bytes once = marshal(m);
        ClientMessage again;
        auto second = UnmarshalMsg(again, once);
        if (second.error || !second.rest.empty() || marshal(again) != once) std::abort();
    }
    WsServerMessage s;
    UnmarshalMsg(s, in);
    WsClientMessage c;
    if (!UnmarshalMsg(c, in).error) {
        WsClientMessage back;
        if (UnmarshalMsg(back, marshal(c)).error || back != c) std::abort();
    }
    return 0;
}
