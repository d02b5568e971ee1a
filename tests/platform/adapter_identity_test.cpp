#include "platform/adapter_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using testing::MatchesRegex;

namespace {

const QByteArray kPermanent = QByteArray::fromHex("a0cec8123456");
const QByteArray kCurrent = QByteArray::fromHex("02fc00000001");
const QByteArray kZero(6, '\0');

} // namespace

TEST(AdapterHardwareId, isABracedNameBasedGuidThatNeverChanges) {
    const auto id = adapterHardwareId(kPermanent, kCurrent, "enp0s31f6");
    ASSERT_TRUE(id);
    EXPECT_THAT(*id, MatchesRegex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})"));
    // Adapters are remembered by this identifier across versions: it must stay what it was.
    EXPECT_EQ(*id, "{06497EE2-A632-5955-8DEF-98D7F3B8A04C}");
    EXPECT_EQ(adapterHardwareId({}, kCurrent, "br0"), "{0347EA6F-BE7E-59B3-9C78-EF5FBAAAFEA7}");
}

TEST(AdapterHardwareId, isRecognisedAsABracedGuidInEitherCase) {
    EXPECT_TRUE(isBracedGuid(*adapterHardwareId(kPermanent, kCurrent, "eth0")));
    EXPECT_TRUE(isBracedGuid("{01234567-89ab-CDEF-0123-456789ABCDEF}"));
    for (const char* text : {"01234567-89AB-CDEF-0123-456789ABCDEF", "{01234567-89AB-CDEF-0123-456789ABCDE}",
                             "{01234567-89AB-CDEF-0123-456789ABCDEFA}", "{0123456789AB-CDEF-0123-456789ABCDEF-}",
                             "{01234567-89AB-CDEF-0123-456789ABCDEG}", " {01234567-89AB-CDEF-0123-456789ABCDEF}", ""}) {
        EXPECT_FALSE(isBracedGuid(text)) << text;
    }
}

TEST(AdapterHardwareId, followsThePermanentAddressAndOtherwiseTellsSharersApart) {
    const auto physical = adapterHardwareId(kPermanent, kCurrent, "eth0");
    // Renamed, or with a changed (randomised) current address, it is the same adapter.
    EXPECT_EQ(adapterHardwareId(kPermanent, kPermanent, "enx-renamed"), physical);
    // A VLAN on top borrows the parent's address but has no permanent one of its own.
    const auto vlan = adapterHardwareId({}, kPermanent, "eth0.100");
    const auto bridge = adapterHardwareId(kZero, kPermanent, "br0");
    ASSERT_TRUE(vlan && bridge);
    EXPECT_NE(vlan, physical);
    EXPECT_NE(vlan, bridge);
    EXPECT_NE(adapterHardwareId({}, kCurrent, "eth0"), adapterHardwareId(kCurrent, {}, "eth0"));
}

TEST(AdapterHardwareId, noAddressGivesNoIdentifier) {
    EXPECT_EQ(adapterHardwareId({}, {}, "tun0"), std::nullopt);
    EXPECT_EQ(adapterHardwareId(kZero, kZero, "lo"), std::nullopt);
}

TEST(PermanentHardwareAddress, isNoneWhereTheKernelHasNone) {
    EXPECT_EQ(readPermanentHardwareAddress("lo"), std::nullopt);
    EXPECT_EQ(readPermanentHardwareAddress("kelvara-none0"), std::nullopt);
    EXPECT_EQ(readPermanentHardwareAddress(""), std::nullopt);
    EXPECT_EQ(readPermanentHardwareAddress(std::string(64, 'x')), std::nullopt);
}
