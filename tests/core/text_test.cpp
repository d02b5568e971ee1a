#include "core/text.h"

#include <gtest/gtest.h>

using namespace kelvara;

TEST(Utf8Prefix, cutsOnlyBetweenCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string prefix;
    };
    const Case cases[] = {
        {"short enough", "abc", 3, "abc"},
        {"ascii", "abcd", 3, "abc"},
        {"two-byte character cut", "ab\xC3\xA9", 3, "ab"},
        {"two-byte character whole", "ab\xC3\xA9z", 4, "ab\xC3\xA9"},
        {"three-byte character cut after one", "a\xE2\x82\xAC", 2, "a"},
        {"three-byte character cut after two", "a\xE2\x82\xAC", 3, "a"},
        {"four-byte character cut", "\xF0\x9F\x94\x8B!", 3, ""},
        {"four-byte character whole", "\xF0\x9F\x94\x8B!", 4, "\xF0\x9F\x94\x8B"},
        {"stray continuation bytes", std::string(8, '\x80'), 5, "\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8Prefix(c.text, c.limit), c.prefix);
    }
}
