#pragma once

#include "core/json.h"

#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Readers shared by the Mercedes decoders: profile members read without copying, and payload
// reads that are bounds-checked in 64-bit arithmetic whatever the profile claims.
namespace kelvara::detail {

/// Integers from profiles and plans are clamped to this magnitude so that offset sums and
/// products of two of them cannot overflow 64 bits.
inline constexpr std::int64_t kIntegerLimit = std::int64_t{1} << 62;

/// `object[key]` when `object` is an object holding it, else null.
const Json& memberOf(const Json& object, std::string_view key);

/// `value` when it is an object, else an empty object.
const Json& objectOf(const Json& value);

/// A JSON integer, clamped to ±kIntegerLimit; none for every other value.
std::optional<std::int64_t> integerOf(const Json& value);

/// A finite or infinite JSON number as a double; none for every other value.
std::optional<double> numberOf(const Json& value);

/// The integer member `key` of a saved layout or plan object; a missing member or one that is
/// not an integer is a profile error (FormatError naming `what`).
std::int64_t requiredInteger(const Json& object, std::string_view key, std::string_view what);

/// The number member `key` (integer or double); FormatError naming `what` otherwise.
double requiredNumber(const Json& object, std::string_view key, std::string_view what);

/// `a * b + c`, or none on overflow.
std::optional<std::int64_t> multiplyAdd(std::int64_t a, std::int64_t b, std::int64_t c);

/// True when [index, index + count) lies inside `data`.
bool spanFits(QByteArrayView data, std::int64_t index, std::int64_t count);

/// The unsigned integer of `count` (1..4) bytes at `index`, most significant byte first unless
/// `littleEndian`. A span outside the data is a FormatError naming `what`, never a stray read.
std::uint64_t readUnsigned(QByteArrayView data, std::int64_t index, std::int64_t count, bool littleEndian,
                           std::string_view what);

/// A JSON number as a double, rejecting everything else with a FormatError naming `what`.
double specialBound(const Json& value, std::string_view what);

} // namespace kelvara::detail
