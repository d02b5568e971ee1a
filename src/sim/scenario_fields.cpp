#include "sim/scenario_fields.h"

#include "core/error.h"
#include "core/hex.h"
#include "models/diagnostic_profile.h"
#include "platform/strict_base64.h"

#include <optional>
#include <string>

namespace kelvara::sim {

std::uint16_t scenarioHex(const Json& value, std::string_view member, std::int64_t maximum) {
    std::optional<std::int64_t> parsed;
    try {
        parsed = parseHexAddress(value, maximum);
    } catch (const FormatError&) {
        throw FormatError("Scenario member \"" + std::string(member) + "\" is not hexadecimal up to " +
                          hexNumber(static_cast<std::uint64_t>(maximum)) + ".");
    }
    if (!parsed) {
        throw FormatError("Scenario member \"" + std::string(member) + "\" is empty.");
    }
    return static_cast<std::uint16_t>(*parsed);
}

QByteArray hexBytesMember(const Json& object, std::string_view key) {
    const auto bytes = parseHexBytes(requireString(object, key));
    if (!bytes) {
        throw FormatError("Scenario member \"" + std::string(key) + "\" is not hexadecimal bytes.");
    }
    return *bytes;
}

QByteArray base64Member(const Json& object, std::string_view key) {
    const auto bytes = decodeStrictBase64(requireString(object, key));
    if (!bytes || bytes->isEmpty()) {
        throw FormatError("Scenario member \"" + std::string(key) + "\" is not Base64 bytes.");
    }
    return *bytes;
}

} // namespace kelvara::sim
