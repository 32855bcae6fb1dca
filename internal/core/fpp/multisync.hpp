#pragma once
// The FPP plug-in's datagrams: "Action/media file[/more fields]" in ASCII, split at every "/".
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::fpp {

// A base-10 integer with an optional sign, nothing around it.
Result<int64_t> parseDecimalInt(std::string_view text);
// A decimal number rounded to single precision; non-finite values are refused.
Result<float> parseFloat32(std::string_view text);

struct MediaCommand {
    std::string file;
    std::string command;  // "Open", "Start" or "Stop"
};
struct MediaSync {
    std::string file;
    float position = 0;  // seconds
};
struct PlaylistUpdate {
    std::string playlist;
    std::string section;
    int64_t index = 0;
};
// A datagram that is dropped, with the line to log about it.
struct Rejected {
    Level level = Level::Warn;
    std::string message;
    std::string key;
    std::string value;
};

using Multisync = std::variant<MediaCommand, MediaSync, PlaylistUpdate, Rejected>;

Multisync parseMultisync(std::string_view datagram);

}  // namespace lumitrove::fpp
