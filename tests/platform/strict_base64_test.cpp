#include "platform/strict_base64.h"

#include <gtest/gtest.h>

using namespace kelvara;

TEST(StrictBase64, acceptsOnlyTheCanonicalForm) {
    for (const char* text : {"", "QQ==", "QUI=", "QUJD", "AP8Q"}) {
        SCOPED_TRACE(text);
        const auto decoded = decodeStrictBase64(text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(encodeBase64(*decoded), text);
    }
    // Padding bits that are not zero, missing padding, blanks, the URL alphabet, misplaced '='.
    for (const char* text :
         {"QR==", "QUJ=", "YWJ=", "QQ", "QQ=", "QU I=", "QUI=\n", "-_8=", "Q===", "=QUI", "QQ==QQ=="}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeStrictBase64(text));
    }
}
