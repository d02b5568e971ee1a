/*
 * Reads profile and plan members without copying, and reads payload bytes only after bounds
 * checks. Member lookups fall back to shared static null or empty-object values, so callers can
 * chain them over any JSON shape. Integer reads clamp to ±kIntegerLimit so later sums and products
 * stay within 64 bits, and multiplyAdd reports whatever overflow remains. The required readers and
 * specialBound turn a missing or mistyped member into a FormatError naming the caller's `what`.
 * readUnsigned refuses any span that spanFits rejects before it touches a byte.
 */
#include "brands/mercedes/mercedes_profile_reading.h"

#include "core/error.h"
#include "core/hex.h"

#include <algorithm>

namespace kelvara::detail {

const Json& memberOf(const Json& object, std::string_view key) {
    // The static null outlives every caller, so returning a reference to it holds for any input,
    // including a non-object.
    static const Json null;
    if (!object.is_object()) {
        return null;
    }
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

const Json& objectOf(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

std::optional<std::int64_t> integerOf(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        // An unsigned value above the limit, such as 2^63, becomes 2^62 instead of wrapping
        // negative in the cast.
        return static_cast<std::int64_t>(std::min<std::uint64_t>(unsignedValue, kIntegerLimit));
    }
    if (value.is_number_integer()) {
        // Negative values clamp too, so -2^63 reads as -2^62.
        return std::clamp<std::int64_t>(value.get<std::int64_t>(), -kIntegerLimit, kIntegerLimit);
    }
    return std::nullopt;
}

std::optional<double> numberOf(const Json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    // Integer JSON numbers convert as well, so 3 reads as 3.0.
    return value.get<double>();
}

std::int64_t requiredInteger(const Json& object, std::string_view key, std::string_view what) {
    const auto value = integerOf(memberOf(object, key));
    if (!value) {
        throw FormatError(std::string(what) + " needs an integer '" + std::string(key) + "'.");
    }
    return *value;
}

double requiredNumber(const Json& object, std::string_view key, std::string_view what) {
    const auto value = numberOf(memberOf(object, key));
    if (!value) {
        throw FormatError(std::string(what) + " needs a number '" + std::string(key) + "'.");
    }
    return *value;
}

std::optional<std::int64_t> multiplyAdd(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::int64_t product = 0;
    std::int64_t sum = 0;
    // Either step can overflow; for example a = 2^62 and b = 2 overflow the product, which yields
    // none.
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
        return std::nullopt;
    }
    return sum;
}

bool spanFits(QByteArrayView data, std::int64_t index, std::int64_t count) {
    // Checks index <= size before subtracting, so no addition can overflow. With size 10, index 8
    // and count 3 the span fails because 3 > 2, while count 0 at index 10 fits.
    return index >= 0 && count >= 0 && index <= static_cast<std::int64_t>(data.size()) &&
           count <= static_cast<std::int64_t>(data.size()) - index;
}

std::uint64_t readUnsigned(QByteArrayView data, std::int64_t index, std::int64_t count, bool littleEndian,
                           std::string_view what) {
    // At most four bytes are read, so the result always fits in 32 bits; a count of 0 or 5 is
    // refused like an out-of-range span.
    if (count < 1 || count > 4 || !spanFits(data, index, count)) {
        throw FormatError(std::string(what) + " reads outside the " + std::to_string(data.size()) + "-byte payload.");
    }
    std::uint64_t value = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        // Little-endian walks from the last byte back, so bytes 01 02 give 0x0201 instead of
        // 0x0102.
        const std::int64_t at = littleEndian ? index + count - 1 - i : index + i;
        value = value << 8 | byteAt(data, static_cast<qsizetype>(at));
    }
    return value;
}

double specialBound(const Json& value, std::string_view what) {
    const auto number = numberOf(value);
    if (!number) {
        throw FormatError(std::string(what) + " has a special value whose bounds are not numbers.");
    }
    return *number;
}

} // namespace kelvara::detail
