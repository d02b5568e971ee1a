#pragma once

#include "core/json.h"

#include <QByteArray>

#include <cstdint>
#include <string_view>

namespace kelvara::sim {

/// A hexadecimal scenario value ("1A01", "0x10") up to `maximum`; FormatError naming `member`
/// when it is empty, out of range or not hexadecimal.
std::uint16_t scenarioHex(const Json& value, std::string_view member, std::int64_t maximum = 0xFFFF);

/// The hexadecimal member `key` of `object`.
inline std::uint16_t hexMember(const Json& object, std::string_view key, std::int64_t maximum = 0xFFFF) {
    return scenarioHex(requireMember(object, key), key, maximum);
}

/// The member `key` of `object` written as hexadecimal bytes ("59 56 31").
QByteArray hexBytesMember(const Json& object, std::string_view key);

/// The member `key` of `object` written as standard Base64 with padding; FormatError naming it
/// when it is not, or when it holds no byte.
QByteArray base64Member(const Json& object, std::string_view key);

} // namespace kelvara::sim
