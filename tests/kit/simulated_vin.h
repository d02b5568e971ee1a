#pragma once

namespace kelvara::test {

/// The VIN the simulated vehicle of the shipped Volvo scenario reports (`assets/sim/volvo_cma.json`),
/// which tests also give the simulator's entities they set up themselves.
inline constexpr const char* kSimulatedVin = "YV1XZK9V0P2012345";

} // namespace kelvara::test
