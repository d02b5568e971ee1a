#pragma once

#include <cstdint>

namespace kelvara {

/// True when an interface that is up holds the host-order IPv4 `address`: the addresses the
/// system lists for this computer, read in one call without building interface records.
bool isAssignedIPv4(std::uint32_t address);

} // namespace kelvara
