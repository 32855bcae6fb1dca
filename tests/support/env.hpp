#pragma once
// Test support: the process environment, set and cleared the same way on every host.
#include <string>

namespace lumitrove::testing {

void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);
// Local time becomes UTC for the C library's time functions (TZ, re-read at once).
void useUtcLocalTime();

}  // namespace lumitrove::testing
