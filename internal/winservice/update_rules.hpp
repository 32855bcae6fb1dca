#pragma once
// Pure rules of the update loop: which versions count as newer, how long to wait after failures,
// and whether now lies inside the daily update window.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/winservice/config.hpp"

namespace lumitrove::winservice {

// A version becomes part of folder names: no slash, backslash, colon or "..".
bool isSafeVersion(std::string_view version);

// Dotted versions compared part by part, numerically where both parts are numbers
// ("1.10.0" is newer than "1.3.3"; missing parts count as 0). Empty or unsafe offers are never newer.
bool isNewerVersion(std::string_view offered, std::string_view current);

// The wait after `failures` failed checks in a row: interval × 2^failures, at most `max`.
Duration backoffWait(Duration interval, Duration max, int failures);

// A time of day on a 24-hour clock: one or two hour digits, a colon, two minute digits.
Result<std::pair<int, int>> parseTimeOfDay(std::string_view text);

using LogFn = std::function<void(std::string_view)>;

// Whether a check may run at `now`; `lastCheck` lets a missed window be caught up once.
bool isInUpdateWindow(const UpdateWindow& window, WallTime now, std::optional<WallTime> lastCheck, const LogFn& log);

}  // namespace lumitrove::winservice
