#include "platform/ipv4_text.h"

#include <gtest/gtest.h>

using namespace kelvara;

TEST(Ipv4Text, parsesOnlyTheDottedFourPartForm) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"169.254.10.20", 0xA9FE0A14U}, {"0.0.0.0", 0U},       {"255.255.255.255", 0xFFFFFFFFU},
        {"", std::nullopt},             {"1.2.3", std::nullopt}, {"1.2.3.4.5", std::nullopt},
        {"256.1.1.1", std::nullopt},    {" 1.2.3.4", std::nullopt}, {"1.2.3.4 ", std::nullopt},
        {"01.2.3.4", std::nullopt},     {"1.2.3.-4", std::nullopt}, {"::1", std::nullopt},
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
