#pragma once
// The service's configuration file and its record of the last update check.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/error.hpp"

namespace lumitrove::winservice {

struct UpdateWindow {
    std::string Start = "02:00";
    std::string End = "05:00";
    std::string Timezone = "Local";
    bool Enabled = false;
};

struct Config {
    Duration UpdateInterval = std::chrono::hours(1);
    Duration UpdateBackoffMax = std::chrono::hours(12);
    UpdateWindow updateWindow;
    bool AutoUpdate = true;
    std::string UpdateURL;  // the release service's version URL unless config.json names another
    std::string LogLevel = "INFO";
};

// Defaults, with UpdateURL from the release endpoint settings.
Config defaultConfig();

// Decodes config.json over the values already in `into`: absent members keep them, member names
// match without regard to case, unknown members are ignored.
Status decodeConfig(std::string_view json, Config& into);

// update-state.json: {"lastCheck": RFC 3339 with fraction and offset}, indented by two spaces.
std::string encodeUpdateState(WallTime lastCheck);
std::optional<WallTime> decodeUpdateState(std::string_view json);

// RFC 3339 in the local zone with nanoseconds, trailing zeros trimmed ("2025-01-31T18:04:05.5+01:00").
std::string formatRFC3339Nano(WallTime t);
std::optional<WallTime> parseRFC3339(std::string_view text);

}  // namespace lumitrove::winservice
