#include <gtest/gtest.h>

#include "internal/core/web/request_guard.hpp"

namespace lumitrove::web {
namespace {

TEST(HostAllowed, LoopbackNamesAndTheArrivalAddressOnly) {
    auto loop4 = boost::asio::ip::make_address("127.0.0.1");
    auto lan = boost::asio::ip::make_address("192.168.1.5");
    struct Case {
        const char* host;
        boost::asio::ip::address local;
        bool allowed;
    };
    const Case cases[] = {
        {"localhost:8089", loop4, true},
        {"LocalHost", loop4, true},
        {"127.0.0.1:8089", loop4, true},
        {"127.8.9.10", loop4, true},
        {"[::1]:8089", loop4, true},
        {"[::ffff:127.0.0.1]:8089", loop4, true},
        {"192.168.1.5:8089", lan, true},
        {"192.168.1.5:8089", loop4, false},
        {"192.168.1.6:8089", lan, false},
        {"evil.example", loop4, false},
        {"localhost.evil.example:8089", loop4, false},
        {"127.0.0.1.nip.io", loop4, false},
        {"", loop4, false},
        {"[::1", loop4, false},
        {"[::1]x", loop4, false},
    };
    for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, c.local), c.allowed) << c.host;
}

TEST(CrossSiteReason, OriginMustBeTheHostAndFetchSiteNotCrossSite) {
    EXPECT_FALSE(crossSiteReason("localhost:8089", std::nullopt, std::nullopt));
    EXPECT_FALSE(crossSiteReason("localhost:8089", "http://localhost:8089", "same-origin"));
    EXPECT_FALSE(crossSiteReason("localhost:8089", "HTTP://LOCALHOST:8089", "none"));
    EXPECT_TRUE(crossSiteReason("localhost:8089", "http://localhost:8090", std::nullopt));
    EXPECT_TRUE(crossSiteReason("localhost:8089", "null", std::nullopt));
    EXPECT_TRUE(crossSiteReason("localhost:8089", "https://localhost:8089", std::nullopt));
    EXPECT_TRUE(crossSiteReason("localhost:8089", std::nullopt, "cross-site"));
}

TEST(IsJsonContentType, TypeWithOptionalParameters) {
    EXPECT_TRUE(isJsonContentType("application/json"));
    EXPECT_TRUE(isJsonContentType("Application/JSON; charset=UTF-8"));
    EXPECT_FALSE(isJsonContentType("text/plain"));
    EXPECT_FALSE(isJsonContentType("application/jsonp"));
    EXPECT_FALSE(isJsonContentType(""));
}

}  // namespace
}  // namespace lumitrove::web
