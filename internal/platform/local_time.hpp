#pragma once
// Local time of day with the zone's offset from UTC at that moment.
#include <ctime>

namespace lumitrove::platform {

struct LocalTime {
    std::tm tm{};
    long utcOffsetSeconds = 0;  // east of UTC is positive
};

// The broken-down local time of t, thread-safe.
LocalTime localTime(std::time_t t);

}  // namespace lumitrove::platform
