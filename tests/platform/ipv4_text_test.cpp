#include "platform/ipv4_text.h"

#include <gtest/gtest.h>

using namespace kelvara;

TEST(Ipv4Text, parsesOnlyTheDottedFourPartForm) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"169.254.10.20", 0xA9FE0A14U},   {"0.0.0.0", 0U},
        {"255.255.255.255", 0xFFFFFFFFU}, {"", std::nullopt},
        {"1.2.3", std::nullopt},          {"1.2.3.4.5", std::nullopt},
        {"256.1.1.1", std::nullopt},      {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},       {"01.2.3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},       {"::1", std::nullopt},
        {"1.2.3.4/24", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIPv4(c.text), c.value);
    }
    // A view that is not terminated where it ends.
    EXPECT_EQ(parseIPv4(std::string_view("10.0.0.12", 8)), 0x0A000001U);
}

TEST(Ipv4Text, formatsEachByteInDecimal) {
    EXPECT_EQ(formatIPv4(0xA9FE0A14U), "169.254.10.20");
    EXPECT_EQ(formatIPv4(0U), "0.0.0.0");
    EXPECT_EQ(formatIPv4(0xFFFFFFFFU), "255.255.255.255");
}

TEST(Ipv4Text, knowsTheVehicleRangesAndHostParts) {
    struct Case {
        const char* address;
        bool privateOrLinkLocal;
    };
    const Case cases[] = {
        {"10.0.0.1", true},       {"11.0.0.1", false},        {"172.15.255.255", false}, {"172.16.0.0", true},
        {"172.31.255.255", true}, {"172.32.0.0", false},      {"192.168.0.1", true},     {"192.169.0.1", false},
        {"169.254.0.1", true},    {"169.253.255.255", false}, {"8.8.8.8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isPrivateOrLinkLocalIPv4(*parseIPv4(c.address)), c.privateOrLinkLocal);
    }
    EXPECT_EQ(ipv4PrefixMask(0), 0U);
    EXPECT_EQ(ipv4PrefixMask(16), 0xFFFF0000U);
    EXPECT_EQ(ipv4PrefixMask(32), 0xFFFFFFFFU);
    EXPECT_EQ(ipv4PrefixMask(33), std::nullopt);
    EXPECT_EQ(ipv4PrefixMask(-1), std::nullopt);
    const std::uint32_t mask24 = *ipv4PrefixMask(24);
    EXPECT_TRUE(isIPv4HostAddress(*parseIPv4("192.168.1.1"), mask24));
    EXPECT_FALSE(isIPv4HostAddress(*parseIPv4("192.168.1.0"), mask24));
    EXPECT_FALSE(isIPv4HostAddress(*parseIPv4("192.168.1.255"), mask24));
}
