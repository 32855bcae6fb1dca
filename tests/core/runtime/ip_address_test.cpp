#include "internal/core/runtime/ip_address.hpp"

#include <gtest/gtest.h>

namespace lumitrove {
namespace {

TEST(ParseIPAddress, SameAnswersOnEveryHost) {
    struct Case {
        const char* text;
        const char* want;  // nullptr: refused
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", "0.0.0.0"},
        {"::", "::"},
        {"::1", "::1"},
        {"fe80::1234", "fe80::1234"},
        {"FE80:0:0:0:0:0:0:1", "fe80::1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"2001:db8::", "2001:db8::"},
        // The short and numeric forms Windows' own parser accepts.
        {"1.2.3", nullptr},
        {"127.1", nullptr},
        {"2130706433", nullptr},
        {"0x7f.0.0.1", nullptr},
        {"010.0.0.1", nullptr},
        {"1.2.3.4:80", nullptr},
        {"[::1]", nullptr},
        {"[::1]:80", nullptr},
        {"256.0.0.1", nullptr},
        {"1.2.3.4.", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1.2.3.1000", nullptr},
        {"", nullptr},
        {" 1.2.3.4", nullptr},
        {"localhost", nullptr},
        {":", nullptr},
        {":::", nullptr},
        {"1::2::3", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {"1::2:3:4:5:6:7:8", nullptr},
        {"12345::1", nullptr},
        {"fe80::1:", nullptr},
        {":fe80::1", nullptr},
        {"::ffff:10.1.2", nullptr},
        {"::1.2.3.4:5", nullptr},
        {"fe80::1%", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = parseIPAddress(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, boost::asio::ip::make_address(c.want)) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text << " -> " << got->to_string();
        }
    }
}

}  // namespace
}  // namespace lumitrove
