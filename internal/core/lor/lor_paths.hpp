#pragma once
// LOR's data folders as the registry names them; read once at start and shared by every reader.
#include <string>

namespace lumitrove::lor {

struct LORPaths {
    std::string CommonDataPath;  // holds ShowScheduleSettings.json
    std::string AudioPath;       // relative music file names resolve against it
    std::string NonAudioPath;    // relative show and sequence file names resolve against it
};

}  // namespace lumitrove::lor
