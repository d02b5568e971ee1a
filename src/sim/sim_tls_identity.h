#pragma once

#include "sim/doip_gateway_simulator.h"

#include <string>

namespace kelvara::sim {

/// A self-signed P-256 certificate for `commonName` with its key, made now: a simulated vehicle
/// serves TLS without key material in the repository. StateError when OpenSSL fails.
SimTlsIdentity makeSimTlsIdentity(const std::string& commonName);

} // namespace kelvara::sim
