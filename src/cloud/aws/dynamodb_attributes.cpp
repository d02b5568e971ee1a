#include "cloud/aws/dynamodb_attributes.h"

#include "core/error.h"

#include <cmath>
#include <string>

namespace kelvara {
namespace {

Json single(const char* kind, Json value) {
    Json attribute = Json::object();
    attribute[kind] = std::move(value);
    return attribute;
}

std::string numberText(const Json& number) {
    if (number.is_number_float() && !std::isfinite(number.get<double>())) {
        throw FormatError("A number that is not finite cannot be stored in the table.");
    }
    return dumpCompact(number);
}

const Json& kindMember(const Json& attribute, const char* kind, bool (Json::*isType)() const noexcept,
                       const char* typeName) {
    const Json& member = attribute[kind];
    if (!(member.*isType)()) {
        throw FormatError(std::string("The table attribute ") + kind + " must hold " + typeName + ".");
    }
    return member;
}

/// An item with `map` applied to each member, in order.
Json eachMember(const Json& object, Json (*map)(const Json&)) {
    if (!object.is_object()) {
        throw FormatError("A table item must be an object.");
    }
    Json result = Json::object();
    for (const auto& [key, value] : object.items()) {
        result[key] = map(value);
    }
    return result;
}

} // namespace

Json toAttributeValue(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return single("NULL", true);
    case Json::value_t::string:
        return single("S", value);
    case Json::value_t::boolean:
        return single("BOOL", value);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return single("N", numberText(value));
    case Json::value_t::array: {
        Json list = Json::array();
        for (const Json& element : value) {
            list.push_back(toAttributeValue(element));
        }
        return single("L", std::move(list));
    }
    case Json::value_t::object:
        return single("M", toAttributeMap(value));
    default:
        return single("S", jsonText(value));
    }
}

Json fromAttributeValue(const Json& attribute) {
    if (!attribute.is_object()) {
        throw FormatError("A table attribute value must be an object.");
    }
    if (attribute.contains("S")) {
        return kindMember(attribute, "S", &Json::is_string, "a text");
    }
    if (attribute.contains("N")) {
        const auto number = numberFromText(kindMember(attribute, "N", &Json::is_string, "a text").get<std::string>());
        return number ? *number : Json();
    }
    if (attribute.contains("BOOL")) {
        return kindMember(attribute, "BOOL", &Json::is_boolean, "a boolean");
    }
    if (attribute.contains("L")) {
        Json list = Json::array();
        for (const Json& element : kindMember(attribute, "L", &Json::is_array, "a list")) {
            list.push_back(fromAttributeValue(element));
        }
        return list;
    }
    if (attribute.contains("M")) {
        return fromAttributeMap(kindMember(attribute, "M", &Json::is_object, "a map"));
    }
    return Json();
}

Json toAttributeMap(const Json& object) {
    return eachMember(object, toAttributeValue);
}

Json fromAttributeMap(const Json& item) {
    return eachMember(item, fromAttributeValue);
}

} // namespace kelvara
