#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// A dotted IPv4 address ("169.254.10.20") as a host-order number; anything else (blanks, a
/// missing or extra part, a part above 255, a leading zero) gives none.
std::optional<std::uint32_t> parseIPv4(std::string_view text);

/// A host-order IPv4 number as dotted text, each byte in decimal.
std::string formatIPv4(std::uint32_t address);

/// True for an IP address in text form (IPv4 or IPv6) that is a loopback address.
bool isLoopbackAddress(std::string_view text);

} // namespace kelvara
