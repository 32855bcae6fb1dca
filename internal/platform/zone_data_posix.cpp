#include "internal/platform/zone_data.hpp"

namespace lumitrove::platform {

// The zone library reads the system's own database (/usr/share/zoneinfo) here.
void prepareZoneData() {}

}  // namespace lumitrove::platform
