/*
 * Wraps the ordered JSON type with the system's rules, and every failure becomes a FormatError.
 * Parsing and dumping both refuse values nested deeper than kJsonMaxDepth before the library works
 * on them, and parse errors are cut before the text the parser quotes. The typed readers build on
 * optionalMember, which requires an object and treats null as absent. requireMember turns its none
 * into a missing-member error, and each require and optional reader checks the member's type on
 * top. identicalJson compares strictly enough that identical values dump to the same text.
 */
#include "core/json.h"

#include "core/error.h"
#include "core/text.h"

#include <bit>
#include <charconv>
#include <cmath>

#include <vector>

namespace kelvara {
namespace {

std::string quoted(std::string_view key) {
    return "'" + std::string(key) + "'";
}

[[noreturn]] void wrongType(std::string_view key, std::string_view expected) {
    throw FormatError("Member " + quoted(key) + " must be " + std::string(expected) + ".");
}

void requireObjectValue(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        throw FormatError("Expected an object holding " + quoted(key) + ".");
    }
}

/// The parser's message without what it read last: the position (line, column) and the reason.
/// What it read is the parsed text itself, which may be an answer that carries secrets not yet
/// held (a sign-in answer's tokens are held once it parses), so no parse error quotes any of it.
/// Everything the parser writes before its quote is its own fixed wording.
std::string positionAndReason(std::string_view message) {
    // Both openings are tried in turn, and each one found cuts the message at its start, dropping
    // everything after it; a message with neither is kept whole.
    for (const std::string_view quoteOpening : {"; last read: '", " parsing '"}) {
        if (const auto at = message.find(quoteOpening); at != std::string_view::npos) {
            message = message.substr(0, at);
        }
    }
    return std::string(message);
}

} // namespace

Json parseJson(std::string_view text, std::string_view what) {
    // The depth is checked on the text before any Json is built, so no value deeper than the limit
    // ever exists for recursive code to walk.
    if (!jsonTextNestsWithin(text, kJsonMaxDepth)) {
        throw FormatError("Invalid " + std::string(what) + ": nesting deeper than " + std::to_string(kJsonMaxDepth) +
                          " levels.");
    }
    try {
        // Parsing the iterator range means the view need not be null-terminated.
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw FormatError("Invalid " + std::string(what) + ": " + positionAndReason(e.what()));
    }
}

bool jsonTextNestsWithin(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // Counting stops at the first level past the limit; with limit 2, "[[[" returns false
            // on the third bracket.
            if (++depth > limit) {
                return false;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

Json objectWithRoomFor(std::size_t members) {
    Json object = Json::object();
    reserveMembers(object, members);
    return object;
}

void reserveMembers(Json& object, std::size_t more) {
    auto& members = object.get_ref<Json::object_t&>();
    // There is already room for the new members, so nothing is moved.
    if (members.size() + more <= members.capacity()) {
        return;
    }
    // Only the keys are copied; `reserve` would copy every value, however large.
    Json::object_t grown;
    grown.reserve(members.size() + more);
    for (auto& [key, value] : members) {
        grown.emplace_back(key, std::move(value));
    }
    // After the swap, the old storage holds the moved-from values and is freed when grown goes out
    // of scope.
    members.swap(grown);
}

bool identicalJson(const Json& a, const Json& b, std::size_t depth) {
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
    case Json::value_t::null:
        return true;
    case Json::value_t::boolean:
        return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_integer:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Json::value_t::number_unsigned:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Json::value_t::number_float:
        // Doubles are compared by bit pattern, so 0.0 and -0.0 differ, and a NaN equals a NaN that
        // has the same bits.
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::string:
        return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::binary:
        return a == b;
    case Json::value_t::array: {
        // Arrays and objects past kJsonMaxDepth count as different, which also bounds this
        // recursion.
        if (a.size() != b.size() || depth >= kJsonMaxDepth) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!identicalJson(a[i], b[i], depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case Json::value_t::object: {
        if (a.size() != b.size() || depth >= kJsonMaxDepth) {
            return false;
        }
        // Members are compared pairwise in their kept order, so the same members in another order
        // are not identical. Equal sizes keep j within b.
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !identicalJson(i.value(), j.value(), depth + 1)) {
                return false;
            }
        }
        return true;
    }
    // A discarded value falls through to false, even against another discarded value.
    case Json::value_t::discarded:
        break;
    }
    return false;
}

bool jsonValueNestsWithin(const Json& value, std::size_t limit) {
    struct Level {
        const Json* value;
        std::size_t depth;
    };
    // An explicit stack takes the place of recursion; each entry holds the depth of the value it
    // points to.
    std::vector<Level> pending{{&value, 0}};
    while (!pending.empty()) {
        const Level level = pending.back();
        pending.pop_back();
        if (!level.value->is_structured()) {
            continue;
        }
        // A structured value at depth d opens level d+1. With limit 1, the outer array of [[]]
        // passes at depth 0, and the inner one fails at depth 1.
        if (level.depth + 1 > limit) {
            return false;
        }
        for (const Json& child : *level.value) {
            pending.push_back({&child, level.depth + 1});
        }
    }
    return true;
}

namespace {

std::string dumped(const Json& value, int indent) {
    // Checked before dump, so the serializer never meets a value deeper than the limit.
    if (!jsonValueNestsWithin(value, kJsonMaxDepth)) {
        throw FormatError("Cannot encode JSON: nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels.");
    }
    try {
        // dump can throw, for example on a string that is not valid UTF-8; that error becomes a
        // FormatError as well.
        return value.dump(indent);
    } catch (const Json::exception& e) {
        throw FormatError(std::string("Cannot encode JSON: ") + e.what());
    }
}

} // namespace

std::string dumpCompact(const Json& value) {
    // An indent of -1 selects the compact form, with no newlines or indentation.
    return dumped(value, -1);
}

std::string dumpPretty(const Json& value) {
    return dumped(value, 2);
}

std::string jsonText(const Json& value) {
    // A string comes back without quotes, unlike its dumpCompact form.
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    return dumpCompact(value);
}

std::optional<Json> numberFromText(std::string_view text) {
    // " +42 " is trimmed to "+42" and loses its plus sign, giving the integer 42; "1.5e3" is not
    // an integer and falls through to the double 1500.
    std::string number = trimmed(text);
    if (number.starts_with('+')) {
        number.erase(0, 1);
    }
    if (const auto integer = parseDecimalInteger(number)) {
        return Json(*integer);
    }
    double value = 0;
    const char* end = number.data() + number.size();
    // from_chars also reads "inf" and "nan", which no stored number may be.
    const auto [rest, error] = std::from_chars(number.data(), end, value, std::chars_format::general);
    // The empty check covers text that held only blanks or a lone plus sign, and rest != end
    // refuses a partial read such as "1.5x".
    if (number.empty() || error != std::errc() || rest != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return Json(value);
}

bool isJsonInteger(const Json& value) {
    return value.is_number_integer();
}

Json memberOrNull(const Json& object, std::string_view key) {
    // find() on anything but an object finds nothing.
    const auto found = object.find(key);
    // The member is returned by value, so the result outlives object.
    return found == object.end() ? Json(nullptr) : *found;
}

const Json* optionalMember(const Json& object, std::string_view key) {
    // A value that is not an object is a FormatError, even when only an optional member is asked
    // for.
    requireObjectValue(object, key);
    const auto it = object.find(key);
    // A member that is present with null is treated like one that is absent.
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

const Json& requireMember(const Json& object, std::string_view key) {
    const Json* member = optionalMember(object, key);
    if (!member) {
        throw FormatError("Missing member " + quoted(key) + ".");
    }
    return *member;
}

std::string requireString(const Json& object, std::string_view key) {
    const Json& member = requireMember(object, key);
    if (!member.is_string()) {
        wrongType(key, "a string");
    }
    return member.get<std::string>();
}

std::int64_t requireInteger(const Json& object, std::string_view key) {
    const Json& member = requireMember(object, key);
    // Non-negative integers are held as unsigned. Those above INT64_MAX, up to 2^64-1, are refused
    // rather than wrapped.
    if (member.is_number_unsigned()) {
        const auto value = member.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) {
            wrongType(key, "a 64-bit integer");
        }
        return static_cast<std::int64_t>(value);
    }
    if (!member.is_number_integer()) {
        wrongType(key, "an integer");
    }
    return member.get<std::int64_t>();
}

double requireNumber(const Json& object, std::string_view key) {
    const Json& member = requireMember(object, key);
    if (!member.is_number()) {
        wrongType(key, "a number");
    }
    // get<double> converts integers too, so 3 reads as 3.0.
    return member.get<double>();
}

bool requireBool(const Json& object, std::string_view key) {
    const Json& member = requireMember(object, key);
    if (!member.is_boolean()) {
        wrongType(key, "a boolean");
    }
    return member.get<bool>();
}

const Json& requireObject(const Json& object, std::string_view key) {
    const Json& member = requireMember(object, key);
    if (!member.is_object()) {
        wrongType(key, "an object");
    }
    return member;
}

const Json& requireArray(const Json& object, std::string_view key) {
    const Json& member = requireMember(object, key);
    if (!member.is_array()) {
        wrongType(key, "a list");
    }
    return member;
}

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    if (!optionalMember(object, key)) {
        return std::nullopt;
    }
    // The lookup is repeated: optionalMember decides absence, then requireString checks the type
    // and copies the text.
    return requireString(object, key);
}

std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key) {
    if (!optionalMember(object, key)) {
        return std::nullopt;
    }
    return requireInteger(object, key);
}

std::optional<double> optionalNumber(const Json& object, std::string_view key) {
    if (!optionalMember(object, key)) {
        return std::nullopt;
    }
    return requireNumber(object, key);
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
    if (!optionalMember(object, key)) {
        return std::nullopt;
    }
    return requireBool(object, key);
}

const Json* optionalObject(const Json& object, std::string_view key) {
    // Absent or null gives nullptr; a member that is present with another type throws from
    // requireObject.
    return optionalMember(object, key) ? &requireObject(object, key) : nullptr;
}

const Json* optionalArray(const Json& object, std::string_view key) {
    return optionalMember(object, key) ? &requireArray(object, key) : nullptr;
}

} // namespace kelvara
