#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// Key order is a contract in almost every format of the system, so every JSON value keeps it.
using Json = nlohmann::ordered_json;

/// How deeply arrays and objects may nest in JSON that the system reads or writes. No format
/// comes near it; it keeps every recursive reader and writer of a value far from the stack's end.
inline constexpr std::size_t kJsonMaxDepth = 256;

/// Parses JSON text; malformed text, or text nesting deeper than `kJsonMaxDepth`, is a
/// FormatError naming `what` (for example a file name) that tells where the text fails and why,
/// and quotes none of it.
Json parseJson(std::string_view text, std::string_view what = "JSON text");

/// True when no array or object in `text` opens more than `limit` levels deep (brackets inside
/// strings do not count). The text need not be valid JSON; this never recurses.
bool jsonTextNestsWithin(std::string_view text, std::size_t limit);

/// True when `value` nests at most `limit` levels deep (a scalar is depth 0); never recurses.
bool jsonValueNestsWithin(const Json& value, std::size_t limit);

/// Equal in type and in every byte of every member, so that any text written from them is the
/// same: unlike `==`, 1 and 1.0 differ, and so do 0.0 and -0.0. `depth` is how deep the two
/// stand in a larger value; values nesting past `kJsonMaxDepth` there are never identical.
bool identicalJson(const Json& a, const Json& b, std::size_t depth = 0);

/// The canonical compact form that hashes are taken over: no blanks, key order kept, UTF-8 as is.
/// A value nesting deeper than `kJsonMaxDepth` is a FormatError.
std::string dumpCompact(const Json& value);

/// The two-space form, for files that people read; deep values as for `dumpCompact`.
std::string dumpPretty(const Json& value);

/// The text form of a value as the system's profiles read it: a string as it stands, every
/// other value as its compact JSON ("" for null).
std::string jsonText(const Json& value);

/// The number a text denotes, blanks around it ignored: a JSON integer for a decimal integer that
/// fits 64 bits, else a finite decimal number (plain or exponent form); none otherwise.
std::optional<Json> numberFromText(std::string_view text);

/// True for a JSON integer (signed or unsigned), false for a double and every other type.
bool isJsonInteger(const Json& value);

/// An empty object with room for `members` members. An object keeps its members in a vector
/// whose elements are copied, values and all, not moved, when it grows (their keys are const), so
/// an object that is filled member by member should have its room before.
Json objectWithRoomFor(std::size_t members);

/// Room in `object` (an object) for `more` members beyond those it has, for the same reason;
/// the members it has are moved to the larger room, only their keys copied.
void reserveMembers(Json& object, std::size_t more);

// Typed readers of an object's members. A missing member or one of the wrong type is a
// FormatError that names the member. A JSON integer and a double are told apart: `requireInteger`
// refuses 1.0, while `requireNumber` accepts both.
const Json& requireMember(const Json& object, std::string_view key);
std::string requireString(const Json& object, std::string_view key);
std::int64_t requireInteger(const Json& object, std::string_view key);
double requireNumber(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
const Json& requireObject(const Json& object, std::string_view key);
const Json& requireArray(const Json& object, std::string_view key);

/// The member's value, null when it is absent or `object` is no object; never throws.
Json memberOrNull(const Json& object, std::string_view key);
// Optional members: absent or null gives none; present with the wrong type is a FormatError.
const Json* optionalMember(const Json& object, std::string_view key);
std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key);
std::optional<double> optionalNumber(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
const Json* optionalObject(const Json& object, std::string_view key);
const Json* optionalArray(const Json& object, std::string_view key);

} // namespace kelvara
