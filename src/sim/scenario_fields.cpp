#include "sim/scenario_fields.h"

#include "core/error.h"
#include "core/hex.h"
#include "models/diagnostic_profile.h"

#include <string>

namespace kelvara::sim {

std::uint16_t scenarioHex(const Json& value, std::string_view member, std::int64_t maximum) {
    const auto parsed = parseHexAddress(value, maximum);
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

} // namespace kelvara::sim
