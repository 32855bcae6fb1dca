#pragma once
// Pure rules of the update loop: which versions count as newer, how long to wait after failures,
// and whether now lies inside the daily update window.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/winservice/config.hpp"

namespace lumitrove::winservice {

// A version: dotted numbers, then optionally "-" and dot-separated pre-release words, then
// optionally "+" and build words (ignored in comparisons). Nothing else is accepted, so a version
// is always safe inside a folder name.
struct Version {
    std::vector<std::string> release;     // "1", "3", "3"
    std::vector<std::string> preRelease;  // "beta", "2"
};
inline constexpr size_t kMaxVersionLength = 64;
Result<Version> parseVersion(std::string_view text);
// Below, equal or above zero: numbers by value ("1.10.0" > "1.3.3", missing parts count as 0), a
// pre-release below its release ("1.3.3-beta" < "1.3.3").
int compareVersions(const Version& a, const Version& b);
// Whether offered is newer than current; an error names the one that is not a version.
Result<bool> isNewerVersion(std::string_view offered, std::string_view current);

// The wait after `failures` failed checks in a row: interval × 2^failures, at most `max`.
Duration backoffWait(Duration interval, Duration max, int failures);

// A time of day on a 24-hour clock: one or two hour digits, a colon, two minute digits.
Result<std::pair<int, int>> parseTimeOfDay(std::string_view text);

using LogFn = std::function<void(std::string_view)>;

// Whether a check may run at `now`; `lastCheck` lets a missed window be caught up once.
bool isInUpdateWindow(const UpdateWindow& window, WallTime now, std::optional<WallTime> lastCheck, const LogFn& log);

}  // namespace lumitrove::winservice
