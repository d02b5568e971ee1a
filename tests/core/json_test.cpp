#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using ::testing::HasSubstr;

TEST(Json, compactFormKeepsOrderAndUtf8) {
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = "Mégane";
    value["list"] = Json::array({1.5, true, nullptr});
    EXPECT_EQ(dumpCompact(value), "{\"zeta\":1,\"alpha\":\"Mégane\",\"list\":[1.5,true,null]}");
    EXPECT_EQ(dumpPretty(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(Json, compactFormRefusesInvalidUtf8AsFormatError) {
    const Json value = std::string("\xff\xfe");
    EXPECT_THROW(dumpCompact(value), FormatError);
}

TEST(Json, parseErrorsAreFormatErrorsNamingTheSource) {
    try {
        parseJson("{\"a\":", "pin file");
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Invalid pin file"));
    }
}

TEST(Json, parseErrorsQuoteAtMostTheTextLimitAsValidUtf8) {
    struct Case {
        const char* name;
        std::string text;
        bool cut;
    };
    const std::string bulk(900'000, 'x');
    const Case cases[] = {
        {"a short fault is quoted whole", "{\"a\":tru}", false},
        {"a bad token of 900 KB", "{\"a\":\"" + bulk + "\x01\"}", true},
        {"an answer cut inside a character", "{\"a\":\"" + bulk + "\xC3", true},
        {"a short answer cut inside a character", "{\"a\":\"ab\xE2\x82", false},
        {"a lone continuation byte", "\x80", false},
    };
    const std::string lead = "FormatException: Invalid service answer: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)parseJson(c.text, "service answer");
            ADD_FAILURE() << "parsed";
        } catch (const FormatError& e) {
            const std::string text = e.what();
            ASSERT_EQ(text.rfind(lead, 0), 0u) << text;
            EXPECT_LE(text.size() - lead.size(), kQuotedTextLimit + std::string("\u2026").size());
            EXPECT_NO_THROW((void)dumpCompact(Json(text))) << "not UTF-8";
            EXPECT_EQ(text.ends_with("\u2026"), c.cut);
            EXPECT_THAT(text, HasSubstr("parse error"));
        }
    }
}

namespace {

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

Json nestedValue(std::size_t depth) {
    Json value = Json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

} // namespace

TEST(Json, deepNestingIsRefusedWhenReadAndWhenWritten) {
    EXPECT_NO_THROW(parseJson(nestedArrays(kJsonMaxDepth)));
    for (const std::size_t depth : {kJsonMaxDepth + 1, std::size_t{100'000}}) {
        SCOPED_TRACE(depth);
        try {
            parseJson(nestedArrays(depth), "preference");
            ADD_FAILURE() << "accepted";
        } catch (const FormatError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Invalid preference: nesting deeper than 256 levels"));
        }
        // A value built in code rather than read: the writers refuse it instead of running out of stack.
        const Json deep = nestedValue(depth);
        EXPECT_THROW(dumpCompact(deep), FormatError);
        EXPECT_THROW(dumpPretty(deep), FormatError);
    }
    EXPECT_EQ(dumpCompact(nestedValue(3)), "[[[]]]");
    // Brackets inside strings, escaped quotes included, are no nesting.
    const std::string quoted = "[\"\\\"" + std::string(1000, '[') + "\"]";
    EXPECT_EQ(parseJson(quoted).size(), 1u);
    EXPECT_TRUE(jsonTextNestsWithin(quoted, 1));
}

TEST(Json, typedReadersNameTheMemberAndTellIntegersFromDoubles) {
    const Json object = parseJson(
        R"({"s":"x","i":7,"d":7.0,"b":true,"o":{},"a":[],"n":null,"big":18446744073709551615})");
    EXPECT_EQ(requireString(object, "s"), "x");
    EXPECT_EQ(requireInteger(object, "i"), 7);
    EXPECT_DOUBLE_EQ(requireNumber(object, "i"), 7.0);
    EXPECT_DOUBLE_EQ(requireNumber(object, "d"), 7.0);
    EXPECT_TRUE(requireBool(object, "b"));
    EXPECT_TRUE(requireObject(object, "o").is_object());
    EXPECT_TRUE(requireArray(object, "a").is_array());
    EXPECT_FALSE(optionalString(object, "n"));
    EXPECT_FALSE(optionalInteger(object, "missing"));
    EXPECT_EQ(optionalBool(object, "b"), true);

    struct Case {
        std::function<void()> read;
        const char* message;
    };
    const Case failures[] = {
        {[&] { requireInteger(object, "d"); }, "Member 'd' must be an integer."},
        {[&] { requireString(object, "i"); }, "Member 'i' must be a string."},
        {[&] { requireBool(object, "s"); }, "Member 's' must be a boolean."},
        {[&] { requireObject(object, "a"); }, "Member 'a' must be an object."},
        {[&] { requireArray(object, "o"); }, "Member 'o' must be a list."},
        {[&] { requireNumber(object, "s"); }, "Member 's' must be a number."},
        {[&] { requireString(object, "n"); }, "Missing member 'n'."},
        {[&] { requireString(object, "missing"); }, "Missing member 'missing'."},
        {[&] { optionalString(object, "i"); }, "Member 'i' must be a string."},
        {[&] { requireInteger(object, "big"); }, "Member 'big' must be a 64-bit integer."},
        {[&] { requireString(Json::array(), "x"); }, "Expected an object holding 'x'."},
    };
    for (const auto& c : failures) {
        try {
            c.read();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(Json, textFormOfValues) {
    EXPECT_EQ(jsonText(Json("0x1059")), "0x1059");
    EXPECT_EQ(jsonText(Json(4185)), "4185");
    EXPECT_EQ(jsonText(Json(1.5)), "1.5");
    EXPECT_EQ(jsonText(Json(true)), "true");
    EXPECT_EQ(jsonText(Json()), "");
}

TEST(Json, roomForMoreMembersKeepsEveryMemberInItsPlace) {
    // The members move to the larger room: none may be lost, emptied or reordered.
    const Json original = Json{{"zeta", Json{{"nested", Json::array({1, "two", nullptr})}}},
                               {"alpha", "a long text that does not fit a short string's own buffer"},
                               {"list", Json::array({1.5, true})}};
    Json object = original;
    reserveMembers(object, 40);
    EXPECT_TRUE(identicalJson(object, original));
    EXPECT_GE(object.get_ref<const Json::object_t&>().capacity(), original.size() + 40);
    object["added"] = 1;
    EXPECT_EQ(dumpCompact(object), dumpCompact(original).substr(0, dumpCompact(original).size() - 1) + ",\"added\":1}");
    EXPECT_TRUE(identicalJson(objectWithRoomFor(3), Json::object()));
}
