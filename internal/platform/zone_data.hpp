#pragma once
// Where named time zones come from: the host's own database, or the zone data shipped with the
// programs where the host has none the zone library can read.

namespace lumitrove::platform {

// Points the zone library at the host's zone data; call it before the first zone look-up. Safe to
// call more than once and from several threads.
void prepareZoneData();

}  // namespace lumitrove::platform
