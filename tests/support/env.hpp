#pragma once
// Test support: the process environment, set and cleared the same way on every host.
#include <string>
#include <utility>

namespace lumitrove::testing {

void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);
// Sets a variable for one scope and clears it again however the scope ends (a failed ASSERT
// included), so the next test starts from the same environment.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) { setEnv(name_, value); }
    ~ScopedEnv() { unsetEnv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
};

// Local time becomes UTC for the C library's time functions (TZ, re-read at once).
void useUtcLocalTime();

}  // namespace lumitrove::testing
