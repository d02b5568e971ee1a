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

/// The mask of a prefix length 0..32 as a host-order number (first `prefix` bits set); other
/// lengths give none.
std::optional<std::uint32_t> ipv4PrefixMask(int prefix);

/// True for an address in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or 169.254.0.0/16: the ranges
/// a vehicle network may use.
bool isPrivateOrLinkLocalIPv4(std::uint32_t address);

/// True when the host part of `address` under `mask` is neither all zeros (the network itself)
/// nor all ones (its broadcast address), so a single machine may hold it.
bool isIPv4HostAddress(std::uint32_t address, std::uint32_t mask);

/// True for an IP address in text form (IPv4 or IPv6) that is a loopback address.
bool isLoopbackAddress(std::string_view text);

} // namespace kelvara
