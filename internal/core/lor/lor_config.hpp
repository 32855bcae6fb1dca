#pragma once
// The LOR settings, copied into the LOR integration and into the timecode listener.
#include <cstdint>
#include <string>

namespace lumitrove::lor {

struct LORConfig {
    std::string ArtNetInterface = "127.0.0.1/8";  // IP network in CIDR form
    std::string APIEndpoint = "localhost:8001";   // host and port of LOR's player-status API
    int64_t MaxSequenceFileMB = 500;              // size limit for the show and sequence readers
};

}  // namespace lumitrove::lor
