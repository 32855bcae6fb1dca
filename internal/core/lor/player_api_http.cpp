// The player-status client's real transport.
#include "internal/core/lor/player_api.hpp"
#include "internal/platform/http_client.hpp"

namespace lumitrove::lor {

HttpGetter beastHttpGetter() {
    return [](const std::string& url, std::chrono::nanoseconds timeout, size_t maxBody,
              ContextPtr ctx) -> Result<HttpAnswer> {
        http::GetOptions options;
        options.timeout = timeout;
        options.cancel = std::move(ctx);  // Stop must not wait for LOR to answer
        options.maxRedirects = 0;
        options.headers = {{"Accept", "application/json"}, {"User-Agent", "Lumitrove-Connector/1.0"}};
        HttpAnswer answer;
        bool answered = false;
        // Read at most maxBody bytes; the rest is dropped, so an over-long body fails to decode.
        http::BodySink sink;
        sink.onHead = [&](const http::Response& head) -> Status {
            answer.status = head.status;
            answered = true;
            return ok();
        };
        sink.onData = [&](std::string_view chunk) -> Status {
            if (answer.body.size() < maxBody) answer.body.append(chunk.substr(0, maxBody - answer.body.size()));
            return ok();
        };
        auto r = http::get(url, options, &sink);
        if (!r && answered) {
            // The status came; the body broke off. The caller decides what that means.
            answer.bodyError = r.error();
            return answer;
        }
        if (!r) return r.error();
        answer.status = r->status;
        return answer;
    };
}

}  // namespace lumitrove::lor
