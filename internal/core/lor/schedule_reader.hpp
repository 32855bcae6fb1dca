#pragma once
// Reader of LOR's show schedule, "ShowScheduleSettings.json": the shows LOR knows and their files.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::lor {

// An RFC 3339 date-time as written, with the instant it names.
struct DateTime {
    std::string text;
    std::chrono::system_clock::time_point instant{};
    bool operator==(const DateTime&) const = default;
};

struct LOROnDemandOptions {
    std::optional<DateTime> StartTime;
    std::optional<DateTime> EndTime;
    int64_t StartupType = 0;
};

struct LORShow {
    std::string ID;
    bool IsActive = false;
    std::string Name;
    std::string Filepath;
    std::optional<DateTime> LastModified;
    std::vector<nlohmann::json> ScheduleEntries;
    LOROnDemandOptions LastOnDemandOptions;
};

struct ShowScheduleSettings {
    std::vector<LORShow> Shows;
};

constexpr int64_t kMaxScheduleFileBytes = 10 * 1024 * 1024;

Result<ShowScheduleSettings> parseShowScheduleSettings(std::string_view path, const Logger& log);

// Decodes the JSON text; member names match without regard to case, a member of the wrong type or a
// date-time that is not RFC 3339 fails the whole text, null leaves a member empty.
Result<ShowScheduleSettings> decodeShowScheduleSettings(std::string_view json);

// Parses an RFC 3339 date-time ("2024-12-24T18:00:00Z", "2024-12-24T18:00:00.5+01:00").
std::optional<DateTime> parseRFC3339(std::string_view text);

}  // namespace lumitrove::lor
