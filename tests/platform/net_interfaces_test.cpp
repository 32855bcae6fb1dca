#include <gtest/gtest.h>

#include "internal/platform/net_interfaces.hpp"

using namespace lumitrove;

TEST(NetInterfaces, LoopbackIsListedWithItsAddress) {
    auto list = platform::listInterfaces();
    ASSERT_TRUE(list) << list.error().message();
    bool found = false;
    for (const auto& itf : *list) {
        if (!itf.loopback) continue;
        for (const auto& a : itf.addresses)
            if (a.isIPv4 && a.address == "127.0.0.1") {
                found = true;
                EXPECT_EQ(a.prefixLength, 8);
            }
    }
    EXPECT_TRUE(found);
}
