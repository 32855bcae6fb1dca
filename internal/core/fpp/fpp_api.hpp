#pragma once
// GET requests to FPP's local HTTP API, each with a time-out so a stalled API never holds a
// datagram task or the log follower for long.
#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::fpp {

// An answer whose body broke off carries what arrived and the read error.
struct HttpResponse {
    int status = 0;
    std::string body;
    Status bodyError;
};

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, so a name always stays one path segment.
std::string escapePathSegment(std::string_view segment);

class FppApiClient {
public:
    static constexpr std::chrono::seconds kTimeout{5};
    static constexpr size_t kMaxBody = 16 * 1024 * 1024;

    // baseUrl as "http://host[:port][/prefix]"; LUMITROVE_FPP_API, else http://127.0.0.1.
    explicit FppApiClient(std::string baseUrl = defaultBaseUrl(),
                          std::chrono::milliseconds timeout = kTimeout);
    static std::string defaultBaseUrl();

    // pathAndQuery starts with "/". Transport failures and time-outs before the status line are
    // errors; a failure while reading the body (an over-long one included) is the answer's bodyError.
    Result<HttpResponse> get(const std::string& pathAndQuery) const;

    const std::string& baseUrl() const { return baseUrl_; }

private:
    std::string baseUrl_;
    std::chrono::milliseconds timeout_;
};

}  // namespace lumitrove::fpp
