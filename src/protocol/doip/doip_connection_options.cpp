/*
 * Checks DoIP connection options before use and turns startup phases into text.
 * validateDoipOptions throws a DoipException for the first rule an option breaks.
 */
#include "protocol/doip/doip_connection_options.h"

#include "protocol/doip/doip_exception.h"
#include "protocol/doip/doip_frame.h"
#include "platform/ipv4_text.h"

#include <cmath>

namespace kelvara {
namespace {

// Zero and negative durations fail as well, so a timeout can never mean an instant or endless
// wait.
bool validTimeout(DoipSeconds value) {
    return value.count() > 0.0; // false for NaN too
}

} // namespace

// Only the TLS policy differs in the copy; the options it was called on keep their own.
DoipConnectionOptions DoipConnectionOptions::withVehicleTls(std::shared_ptr<const DoipTlsPolicy> policy) const {
    DoipConnectionOptions copy = *this;
    copy.vehicleTlsPolicy = std::move(policy);
    return copy;
}

void validateDoipOptions(const DoipConnectionOptions& options) {
    if (!parseIPv4(options.vehicleIp)) {
        throw DoipException("Vehicle IP must be an explicit IPv4 endpoint.");
    }
    // Only this rule carries ErrorReason::unsupportedVehicle; every other failure uses the
    // exception's default reason.
    if (options.protocolVersion != 2 && options.protocolVersion != 3) {
        throw DoipException("Supported DoIP versions are 02 and 03.", ErrorReason::unsupportedVehicle);
    }
    // The tester address must lie in 1 to 0xFFFF, so 0 fails; the activation type must lie in 0 to
    // 0xFF.
    if (options.testerAddress < 1 || options.testerAddress > 0xFFFF || options.activationType < 0 ||
        options.activationType > 0xFF) {
        throw DoipException("Invalid tester logical address or activation type.");
    }
    // An empty list means no OEM data; any other length but four fails, e.g. three values.
    if (!options.activationOemBytes.empty() && options.activationOemBytes.size() != 4) {
        throw DoipException("Routing OEM data must be omitted or exactly four bytes.");
    }
    for (const int value : options.activationOemBytes) {
        if (value < 0 || value > 0xFF) {
            throw DoipException("Routing OEM data contains a non-byte value.");
        }
    }
    // Both ports must lie in 1 to 65535; 0 fails.
    for (const int port : {options.tcpPort, options.udpPort}) {
        if (port < 1 || port > 0xFFFF) {
            throw DoipException("Invalid network port.");
        }
    }
    if (!validTimeout(options.connectTimeout) || !validTimeout(options.responseTimeout)) {
        throw DoipException("Timeouts must be positive.");
    }
    // Profiles are user-edited; an absurd value would overflow a timer instead of waiting.
    if (options.connectTimeout > kMaxDoipTimeout || options.responseTimeout > kMaxDoipTimeout) {
        throw DoipException("Timeouts must not exceed 3600 seconds.");
    }
}

std::string phaseName(DoipStartupPhase phase) {
    switch (phase) {
    case DoipStartupPhase::validation:
        return "validation";
    case DoipStartupPhase::tcp:
        return "tcp";
    case DoipStartupPhase::tls:
        return "tls";
    case DoipStartupPhase::routing:
        return "routing";
    case DoipStartupPhase::active:
        return "active";
    }
    // Reached only for a value outside the named phases, which then reads as "validation".
    return "validation";
}

std::string toString(DoipStartupPhase phase) {
    // For example, DoipStartupPhase::tls gives "DoipStartupPhase.tls".
    return "DoipStartupPhase." + phaseName(phase);
}

} // namespace kelvara
