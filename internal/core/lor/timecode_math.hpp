#pragma once
// Reading times from LOR: cue times and durations ("h:m:s"), show-file time constraints
// ("PT1H2M3.5S"), and Art-Net timecode in seconds.
#include <string>
#include <string_view>

#include "internal/core/runtime/log.hpp"

namespace lumitrove::lor {

// Frames a second by ArtTimeCode type: 0 film 24, 1 EBU 25, 2 DF 29.97, anything else 30.
double frameRateForType(int type);
double timecodeSeconds(int hours, int minutes, int seconds, int frames, int type);
// "%02d:%02d:%02d:%02d"
std::string timecodeText(int hours, int minutes, int seconds, int frames);

// Exactly three colon-separated decimal parts as h:m:s; anything else is 0, an unreadable part 0.
double parseSimpleTimecode(std::string_view text);
double parseDurationString(std::string_view text);

// An ISO 8601 time ("PT3M24S") in seconds; -1 with a warning when it does not start with "PT".
double parseTimecodeConstraint(std::string_view text, const Logger& log);

// A decimal number read whole, or 0 (Go's ParseFloat rules for plain decimals).
double parseFloatOrZero(std::string_view text);

}  // namespace lumitrove::lor
