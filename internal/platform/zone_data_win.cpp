#include <date/tz.h>

#include <mutex>

#include "internal/platform/system.hpp"
#include "internal/platform/zone_data.hpp"

namespace lumitrove::platform {

// Windows has no zone database in the form the library reads, so the build puts the text sources
// in tzdata\ beside every program; without this the library would look in the user's Downloads.
void prepareZoneData() {
    static std::once_flag once;
    std::call_once(once, [] { date::set_install((executablePath().parent_path() / "tzdata").string()); });
}

}  // namespace lumitrove::platform
