#pragma once

#include "core/json.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// What an adapter is, as far as its driver registration tells. Only `wired` is taken for the
/// vehicle link; `unknown` means the facts did not suffice, never a guess.
enum class DiagnosticAdapterKind {
    wired, ///< a physical Ethernet adapter
    wireless,
    bluetooth,
    virtual_, ///< a virtual, software or tunnel adapter, or one that is not physical
    loopback,
    unknown,
};

/// "wired", "wireless", "bluetooth", "virtual", "loopback", "unknown".
std::string_view adapterKindName(DiagnosticAdapterKind kind);

/// One network adapter of this computer with its IPv4 configuration.
struct DiagnosticNetworkInterface {
    std::string name{};                               ///< the adapter's connection name
    int index{0};                                     ///< the IPv4 interface index
    std::vector<std::string> addresses{};             ///< IPv4 unicast addresses
    std::map<std::string, std::string> subnetMasks{}; ///< address to its dotted mask
    std::optional<std::string> macAddress{};          ///< upper-case hex without separators; "" when none
    std::optional<std::string> status{};              ///< operational status ("Up", "Down", ...)
    DiagnosticAdapterKind kind{DiagnosticAdapterKind::unknown};
    std::optional<std::string> hardwareId{};  ///< braced interface GUID
    std::optional<std::string> description{}; ///< the driver's name
    std::vector<std::string> gateways{};      ///< IPv4 default gateways
    std::optional<bool> dhcpEnabled{};

    /// True when the status says the link is up ("up", "active" or "1" in any case).
    bool isConnected() const;
    /// The identifier by which the adapter is remembered: the hardware id, else the MAC address,
    /// else "interface:<index>".
    std::string stableId() const;
    Json toJson() const;

    bool operator==(const DiagnosticNetworkInterface&) const = default;
};

} // namespace kelvara
