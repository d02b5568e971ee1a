#pragma once

#include "core/json.h"
#include "sim/doip_header_check.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace kelvara::sim {

/// The gateway's connection timers; tests shorten them to milliseconds.
struct SimTimers {
    std::chrono::milliseconds initialInactivity{2000};   ///< from connect until routing is active
    std::chrono::milliseconds generalInactivity{300000}; ///< without traffic once routing is active
    std::chrono::milliseconds aliveCheck{500};           ///< for a tester to answer an alive check
};

/// What a strict gateway accepts, as a scenario sets it.
struct SimGatewayRules {
    std::uint16_t firstTester{0x0E00}; ///< the tester address range that may activate routing
    std::uint16_t lastTester{0x0FFF};
    std::vector<std::uint8_t> activationTypes{0x00, 0x01, 0xE0}; ///< default, regulated, central security
    std::uint32_t maxDataSize{4096};
    std::uint32_t freeMemory{4096};
    std::uint32_t ecuBufferSize{4092}; ///< the largest UDS request an ECU takes
    int maxSockets{2};                 ///< testers that may be active at once
    SimTimers timers{};
    /// Header versions taken besides the gateway's own, as a gateway of the newer edition that
    /// still speaks the older one.
    std::vector<int> alsoAcceptedVersions{};

    SimHeaderLimits headerLimits(int version) const;
    bool testerAllowed(std::uint16_t tester) const { return tester >= firstTester && tester <= lastTester; }
    bool activationTypeKnown(std::uint8_t activationType) const;

    /// Reads "acceptedVersions", "routing" (testers, activation types), "limits" and "timers" of a scenario; what a
    /// scenario leaves out keeps its value. FormatError when a member is malformed.
    void load(const Json& scenario);
};

} // namespace kelvara::sim
