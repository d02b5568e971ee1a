/*
 * Tests the conversion between plain JSON values and DynamoDB's typed attribute form, in both
 * directions. toAttributeValue wraps each value in a one-key object that names its kind (S, N,
 * BOOL, NULL, L, M) and recurses into lists and maps. fromAttributeValue reads such an object
 * back, and toAttributeMap and fromAttributeMap do the same for each member of a whole item. The
 * cases pin down how numbers are written, that member order is kept, which kind wins when several
 * are present, and which inputs raise FormatError.
 */
#include "cloud/aws/dynamodb_attributes.h"
#include "core/error.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kelvara;

// Each case goes from value to attribute and back again. readBack differs from value only for
// binary, which is stored as the text of its dump and so reads back as a plain string.
TEST(DynamoDbAttributes, valuesRoundTripThroughTheirAttributeKinds) {
    struct Case {
        const char* name;
        Json value;
        const char* attribute;
        Json readBack;
    };
    const Case cases[] = {
        {"null", Json(), R"({"NULL":true})", Json()},
        {"text", "AB12345", R"({"S":"AB12345"})", "AB12345"},
        {"empty text", "", R"({"S":""})", ""},
        {"boolean", false, R"({"BOOL":false})", false},
        {"integer", 120000, R"({"N":"120000"})", 120000},
        {"negative integer", -3, R"({"N":"-3"})", -3},
        {"decimal", 160.9344, R"({"N":"160.9344"})", 160.9344},
        {"decimal that is whole", 64.0, R"({"N":"64.0"})", 64.0},
        {"list", parseJson(R"([1,"a",null])"), R"({"L":[{"N":"1"},{"S":"a"},{"NULL":true}]})",
         parseJson(R"([1,"a",null])")},
        {"map keeps its order", parseJson(R"({"z":{"value":[420,395]},"a":true})"),
         R"({"M":{"z":{"M":{"value":{"L":[{"N":"420"},{"N":"395"}]}}},"a":{"BOOL":true}}})",
         parseJson(R"({"z":{"value":[420,395]},"a":true})")},
        {"binary as its text", Json::binary({1, 2}), R"({"S":"{\"bytes\":[1,2],\"subtype\":null}"})",
         "{\"bytes\":[1,2],\"subtype\":null}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json attribute = toAttributeValue(c.value);
        // The exact compact text is compared, so key order and number spelling such as "64.0" are
        // part of the contract, not just the parsed meaning.
        EXPECT_EQ(dumpCompact(attribute), c.attribute);
        const Json read = fromAttributeValue(attribute);
        EXPECT_EQ(read, c.readBack);
        // Json equality would let 64.0 match 64, so the integer flag is compared as well: 64.0
        // must stay a decimal and 120000 an integer after the round trip.
        EXPECT_EQ(read.is_number_integer(), c.readBack.is_number_integer());
    }
}

// When an attribute carries several kinds, the first present in the order S, N, BOOL, L, M is
// read. SS, B and an empty object read as null instead of failing. N text that is not a number, or
// is empty or NaN, also reads as null. Integer text too large for an integer, such as twenty
// nines, becomes the decimal 1e20.
TEST(DynamoDbAttributes, readsKindsInOrderAndNumbersByTheirText) {
    struct Case {
        const char* attribute;
        Json value;
    };
    const Case cases[] = {
        // As the service normalises them: a whole decimal comes back without its fraction.
        {R"({"N":"120000"})", 120000},
        {R"({"N":"1.5E+2"})", 150.0},
        {R"({"N":"99999999999999999999"})", 1e20},
        {R"({"N":"twelve"})", Json()},
        {R"({"N":""})", Json()},
        {R"({"N":"NaN"})", Json()},
        {R"({"S":"text","N":"1","BOOL":true})", "text"},
        {R"({"N":"1","BOOL":true,"L":[]})", 1},
        {R"({"BOOL":true,"L":[],"M":{}})", true},
        {R"({"L":[],"M":{}})", Json::array()},
        {R"({"M":{}})", Json::object()},
        {R"({"NULL":true})", Json()},
        {R"({"SS":["a","b"]})", Json()},
        {R"({"B":"AAEC"})", Json()},
        {R"({})", Json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        const Json read = fromAttributeValue(parseJson(c.attribute));
        EXPECT_EQ(read, c.value);
        // Checking the integer flag makes "1.5E+2" come back as the decimal 150.0 rather than the
        // integer 150.
        EXPECT_EQ(read.is_number_integer(), c.value.is_number_integer());
    }
}

// A known kind whose payload has the wrong JSON type throws. So do a bare string in place of an
// attribute object and a list element that is not itself an attribute.
TEST(DynamoDbAttributes, malformedAttributesAndUnstorableNumbersAreFormatErrors) {
    for (const char* attribute : {R"({"S":5})", R"({"N":12})", R"({"BOOL":"yes"})", R"({"L":{}})", R"({"M":[]})",
                                  R"("S")", R"({"L":["bare"]})"}) {
        SCOPED_TRACE(attribute);
        EXPECT_THROW(fromAttributeValue(parseJson(attribute)), FormatError);
    }
    // Writing fails on a number N cannot hold, and an item must be a JSON object on either side.
    EXPECT_THROW(toAttributeValue(std::numeric_limits<double>::infinity()), FormatError);
    EXPECT_THROW(toAttributeMap(Json::array()), FormatError);
    // The member's value is a bare string, not an attribute object, so the whole item is refused.
    EXPECT_THROW(fromAttributeMap(parseJson(R"({"brand":"Volvo"})")), FormatError);
}

// Members keep their source order in both directions. The string "12000" stays S while the number
// beside it becomes N, and an empty object becomes an empty M rather than being dropped.
TEST(DynamoDbAttributes, anItemMapsEachMemberInOrder) {
    const Json record = parseJson(R"({"brand":"Volvo","model_year":2024,"manufacture_date":null,
        "latest_mileage":{"value":"12000","unit":"mil","km":120000},"attributes":{}})");
    const Json item = toAttributeMap(record);
    EXPECT_EQ(dumpCompact(item),
              R"({"brand":{"S":"Volvo"},"model_year":{"N":"2024"},"manufacture_date":{"NULL":true},)"
              R"("latest_mileage":{"M":{"value":{"S":"12000"},"unit":{"S":"mil"},"km":{"N":"120000"}}},)"
              R"("attributes":{"M":{}}})");
    EXPECT_EQ(fromAttributeMap(item), record);
}
