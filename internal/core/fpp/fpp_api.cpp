#include "internal/core/fpp/fpp_api.hpp"

#include "internal/platform/http_client.hpp"
#include "internal/platform/system.hpp"

namespace lumitrove::fpp {

std::string escapePathSegment(std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string FppApiClient::defaultBaseUrl() {
    auto v = platform::getEnv("LUMITROVE_FPP_API");
    return v && !v->empty() ? *v : std::string("http://127.0.0.1");
}

FppApiClient::FppApiClient(std::string baseUrl, std::chrono::milliseconds timeout)
    : baseUrl_(std::move(baseUrl)), timeout_(timeout) {
    while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

Result<HttpResponse> FppApiClient::get(const std::string& pathAndQuery) const {
    http::GetOptions options;
    options.timeout = timeout_;
    options.maxBodyBytes = kMaxBody;
    options.maxRedirects = 0;  // the local API never redirects; a redirect is returned as it is
    HttpResponse out;
    bool answered = false;
    http::BodySink sink;
    sink.onHead = [&](const http::Response& head) -> Status {
        out.status = head.status;
        answered = true;
        return ok();
    };
    sink.onData = [&](std::string_view chunk) -> Status {
        out.body.append(chunk);
        return ok();
    };
    auto r = http::get(baseUrl_ + pathAndQuery, options, &sink);
    if (!r && !answered) return r.error();
    if (!r) out.bodyError = r.error();
    return out;
}

}  // namespace lumitrove::fpp
