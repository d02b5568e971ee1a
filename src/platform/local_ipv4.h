#pragma once

#include <cstdint>
#include <functional>

namespace kelvara {

/// True when an interface that is up holds a host-order IPv4 address for which `wanted` is true:
/// the addresses the system lists for this computer (in this network namespace), read in one
/// call without building interface records.
bool holdsAssignedIPv4(const std::function<bool(std::uint32_t)>& wanted);

/// True when an interface that is up holds the host-order IPv4 `address`.
bool isAssignedIPv4(std::uint32_t address);

} // namespace kelvara
