#include "sim/sim_gateway_rules.h"

#include "core/error.h"
#include "sim/scenario_fields.h"

#include <algorithm>
#include <string>

namespace kelvara::sim {
namespace {

std::uint32_t positiveInteger(const Json& object, std::string_view key, std::uint32_t current) {
    const auto value = optionalInteger(object, key);
    if (!value) {
        return current;
    }
    if (*value < 1 || *value > 0xFFFFFFFFLL) {
        throw FormatError("Scenario member \"" + std::string(key) + "\" must be a positive 32-bit integer.");
    }
    return static_cast<std::uint32_t>(*value);
}

std::chrono::milliseconds duration(const Json& object, std::string_view key, std::chrono::milliseconds current) {
    return std::chrono::milliseconds(positiveInteger(object, key, static_cast<std::uint32_t>(current.count())));
}

} // namespace

bool SimGatewayRules::activationTypeKnown(std::uint8_t activationType) const {
    return std::find(activationTypes.begin(), activationTypes.end(), activationType) != activationTypes.end();
}

SimHeaderLimits SimGatewayRules::headerLimits(int version) const {
    SimHeaderLimits limits{alsoAcceptedVersions, maxDataSize, freeMemory};
    limits.versions.push_back(version);
    return limits;
}

void SimGatewayRules::load(const Json& scenario) {
    if (const auto* versions = optionalArray(scenario, "acceptedVersions")) {
        alsoAcceptedVersions.clear();
        for (const Json& value : *versions) {
            if (!value.is_number_integer() || (value.get<int>() != 2 && value.get<int>() != 3)) {
                throw FormatError("Scenario member \"acceptedVersions\" may hold only 2 and 3.");
            }
            alsoAcceptedVersions.push_back(value.get<int>());
        }
    }
    if (const auto* routing = optionalObject(scenario, "routing")) {
        if (const auto* range = optionalArray(*routing, "testerAddresses")) {
            if (range->size() != 2) {
                throw FormatError("Scenario member \"testerAddresses\" must hold the first and the last address.");
            }
            firstTester = scenarioHex((*range)[0], "testerAddresses", 0xFFFF);
            lastTester = scenarioHex((*range)[1], "testerAddresses", 0xFFFF);
        }
        if (const auto* types = optionalArray(*routing, "activationTypes")) {
            activationTypes.clear();
            for (const Json& value : *types) {
                activationTypes.push_back(static_cast<std::uint8_t>(scenarioHex(value, "activationTypes", 0xFF)));
            }
        }
    }
    if (const auto* limits = optionalObject(scenario, "limits")) {
        maxDataSize = positiveInteger(*limits, "maxDataSize", maxDataSize);
        freeMemory = positiveInteger(*limits, "freeMemory", maxDataSize);
        ecuBufferSize = positiveInteger(*limits, "ecuBufferSize", ecuBufferSize);
        const auto sockets = positiveInteger(*limits, "maxSockets", static_cast<std::uint32_t>(maxSockets));
        if (sockets > 255) {
            throw FormatError("Scenario member \"maxSockets\" must be at most 255.");
        }
        maxSockets = static_cast<int>(sockets); // the entity status reports it in one byte
    }
    if (const auto* values = optionalObject(scenario, "timers")) {
        timers.initialInactivity = duration(*values, "initialInactivityMs", timers.initialInactivity);
        timers.generalInactivity = duration(*values, "generalInactivityMs", timers.generalInactivity);
        timers.aliveCheck = duration(*values, "aliveCheckMs", timers.aliveCheck);
    }
}

} // namespace kelvara::sim
