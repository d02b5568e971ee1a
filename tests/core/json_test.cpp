/*
 * Pins the JSON helpers the program relies on. The writers must keep member order and raw UTF-8,
 * and must refuse text that is not UTF-8. The parser's errors must name the source without quoting
 * what it read. A depth limit must hold both when reading and when writing. The typed member
 * readers must give fixed messages, and reserving room in an object must leave its members
 * untouched. Every failure these tests provoke is expected as a FormatError.
 */
#include "core/error.h"
#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using ::testing::HasSubstr;

TEST(Json, compactFormKeepsOrderAndUtf8) {
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = "Mégane";
    value["list"] = Json::array({1.5, true, nullptr});
    // Members come out in insertion order, "zeta" before "alpha", and the non-ASCII name is
    // written as raw UTF-8, not as escapes.
    EXPECT_EQ(dumpCompact(value), "{\"zeta\":1,\"alpha\":\"Mégane\",\"list\":[1.5,true,null]}");
    EXPECT_EQ(dumpPretty(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(Json, compactFormRefusesInvalidUtf8AsFormatError) {
    const Json value = std::string("\xff\xfe");
    EXPECT_THROW(dumpCompact(value), FormatError);
}

TEST(Json, parseErrorsAreFormatErrorsNamingTheSource) {
    try {
        // The second argument names what is being read, and the message says "Invalid <name>".
        parseJson("{\"a\":", "pin file");
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Invalid pin file"));
    }
}

TEST(Json, parseErrorsTellWhereAndWhyAndQuoteNothingOfTheText) {
    // A sign-in answer's refresh token is held only once the answer parses: a parse error that
    // quoted what the parser read last would carry it in clear.
    const std::string token = "rt-8993e74a93c9f00dbeefcafe1234567890abcdef0123";
    // The token is the last string of the answer, so each broken tail below makes the parser fail
    // just after reading it.
    const std::string answer = R"({"AuthenticationResult":{"RefreshToken":")" + token + R"("}})";
    const std::string digits = "31415926535897932384";
    struct Case {
        const char* name;
        std::string text;
        std::string secret;
        const char* reason;
    };
    const Case cases[] = {
        {"an answer cut 6 bytes before its end", answer.substr(0, answer.size() - 6), token, "missing closing quote"},
        {"a control character after the token", answer.substr(0, answer.size() - 3) + "\x01\"}}", token,
         "control character"},
        {"an unknown escape after the token", answer.substr(0, answer.size() - 3) + "\\q\"}}", token,
         "after backslash"},
        {"a byte that is no UTF-8 after the token", answer.substr(0, answer.size() - 3) + "\xFF\"}}", token, "UTF-8"},
        {"a literal that runs on", "{\"a\":tru" + token + "}", token, "invalid literal"},
        {"a number too large", "{\"a\":" + digits + "e99999}", digits, "number overflow"},
        {"a 900 KB token cut short", "{\"a\":\"" + std::string(900'000, 'x') + token, token, "missing closing quote"},
    };
    // Every message must start with the exception name and the source name, which is checked by
    // rfind at position 0.
    const std::string lead = "FormatException: Invalid sign-in answer: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)parseJson(c.text, "sign-in answer");
            ADD_FAILURE() << "parsed";
        } catch (const FormatError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(lead, 0), 0u) << text;
            EXPECT_THAT(text, HasSubstr(c.reason));
            EXPECT_THAT(text,
                        HasSubstr(c.reason == std::string("number overflow") ? "out_of_range" : "at line 1, column"));
            EXPECT_LE(text.size(), 300u) << text;
            // Sliding an 8-byte window over the secret means no fragment of it may appear, however
            // short the excerpt. For the 20 digits that is 13 windows, at offsets 0 to 12.
            for (std::size_t at = 0; at + 8 <= c.secret.size(); ++at) {
                ASSERT_EQ(text.find(c.secret.substr(at, 8)), std::string::npos) << text;
            }
        }
    }
}

namespace {

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The innermost empty array already counts as one level, so the loop starts at 1. Depth 3 gives
// "[[[]]]", as checked below.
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
    // The limit is inclusive: exactly kJsonMaxDepth levels still parse.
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
    // "big" is 2^64−1, which fits no signed 64-bit integer, so requireInteger refuses it below.
    const Json object = parseJson(
        R"({"s":"x","i":7,"d":7.0,"b":true,"o":{},"a":[],"n":null,"big":18446744073709551615})");
    EXPECT_EQ(requireString(object, "s"), "x");
    EXPECT_EQ(requireInteger(object, "i"), 7);
    // requireNumber accepts an integer, while requireInteger refuses 7.0. The stored type decides,
    // not the value.
    EXPECT_DOUBLE_EQ(requireNumber(object, "i"), 7.0);
    EXPECT_DOUBLE_EQ(requireNumber(object, "d"), 7.0);
    EXPECT_TRUE(requireBool(object, "b"));
    EXPECT_TRUE(requireObject(object, "o").is_object());
    EXPECT_TRUE(requireArray(object, "a").is_array());
    // A null member reads as absent to the optional readers but as missing to the required ones.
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
            // message() is compared whole, so these are the exact texts a caller sees.
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(Json, textFormOfValues) {
    EXPECT_EQ(jsonText(Json("0x1059")), "0x1059");
    EXPECT_EQ(jsonText(Json(4185)), "4185");
    EXPECT_EQ(jsonText(Json(1.5)), "1.5");
    EXPECT_EQ(jsonText(Json(true)), "true");
    // Strings come out without quotes, and null gives an empty text.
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
    // The stored member sequence must have room for the current size plus 40.
    EXPECT_GE(object.get_ref<const Json::object_t&>().capacity(), original.size() + 40);
    object["added"] = 1;
    // The added member goes last: the original compact text minus its closing brace, then
    // ,"added":1}.
    EXPECT_EQ(dumpCompact(object), dumpCompact(original).substr(0, dumpCompact(original).size() - 1) + ",\"added\":1}");
    EXPECT_TRUE(identicalJson(objectWithRoomFor(3), Json::object()));
}
