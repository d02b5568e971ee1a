/*
 * Checks the hex helpers against fixed strings. Byte writers give lower case with an optional
 * separator or upper case with spaces, 16-bit values get four upper-case digits, and plain numbers
 * get minimal lower case.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

using namespace kelvara;

TEST(Hex, writesBytesInTheFormsCallersNeed) {
    const QByteArray bytes = QByteArray::fromHex("00ab7f10");
    EXPECT_EQ(hexBytes(bytes), "00ab7f10");
    EXPECT_EQ(hexBytes(bytes, ":"), "00:ab:7f:10");
    EXPECT_EQ(spacedHex(bytes), "00 AB 7F 10");
    EXPECT_EQ(spacedHex({}), "");
    EXPECT_EQ(hex16(0x1059), "1059");
    EXPECT_EQ(hex16(0x000e), "000E");
    EXPECT_EQ(hexNumber(0), "0");
    EXPECT_EQ(hexNumber(0x7F), "7f");
    EXPECT_EQ(hexNumber(0xFFFFFFFFu), "ffffffff");
}

TEST(Hex, parserIsStrict) {
    struct Case {
        const char* text;
        std::optional<QByteArray> bytes;
    };
    // Blanks may stand only between whole byte pairs. An odd digit count, a non-hex digit, a split
    // pair, an edge blank or a 0x prefix all give nullopt.
    const Case cases[] = {
        {"", QByteArray()},
        {"00ab7F", QByteArray::fromHex("00ab7f")},
        {"00 AB\t7f", QByteArray::fromHex("00ab7f")},
        {"0", std::nullopt},
        {"0g", std::nullopt},
        {"0 0", std::nullopt},
        {" 00", std::nullopt},
        {"00 ", std::nullopt},
        {"0x00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseHexBytes(c.text), c.bytes);
    }
}

TEST(Hex, didNormalisationUpperCasesAndDropsOnePrefix) {
    struct Case {
        const char* text;
        const char* normal;
    };
    // Only one leading prefix goes, in either case. A blank before it keeps it, so " 0xab" becomes
    // " 0XAB".
    const Case cases[] = {{"0xf190", "F190"}, {"F190", "F190"}, {"0X0x12", "0X12"}, {"0x", ""}, {" 0xab", " 0XAB"}};
    for (const auto& c : cases) {
        EXPECT_EQ(normalizeDid(c.text), c.normal) << c.text;
    }
}
