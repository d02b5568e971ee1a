#pragma once

#include "core/error.h"
#include "models/diagnostic_profile.h"
#include "protocol/doip/doip_records.h"
#include "protocol/network/diagnostic_network_interface.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// One way to reach the vehicle: a wired adapter and the local IPv4 address to send from.
struct VehicleConnection {
    DiagnosticNetworkInterface adapter{};
    std::string address{};
};

/// The connection to use and the gateway reply that confirmed it; no reply when the profile's
/// reference address is used unconfirmed.
struct VehicleConnectionResolution {
    VehicleConnection connection{};
    std::optional<DoipVehicle> vehicle{};
};

/// Why no single connection could be chosen; the main window turns each into a customer message.
enum class VehicleConnectionProblem {
    noAdapter,
    ambiguous,
    duplicateAddress,
    noVehicle,
    vinMismatch,
    gatewayNotFound,
    gatewayAmbiguous,
};

/// "noAdapter", "ambiguous", ...
std::string_view vehicleConnectionProblemName(VehicleConnectionProblem problem);
/// "VehicleConnectionProblem.<name>".
std::string toString(VehicleConnectionProblem problem);

/// "Vehicle connection: <problem name>".
class VehicleConnectionException : public Error {
public:
    explicit VehicleConnectionException(VehicleConnectionProblem problem);
    VehicleConnectionProblem problem() const { return m_problem; }

private:
    VehicleConnectionProblem m_problem;
};

/// The candidate connections among `adapters` for `profile`: connected wired adapters' IPv4
/// addresses that are the profile's source address or share a subnet with the vehicle address
/// (when one is given) or with the profile's source address (when none is). In adapter order,
/// then address order.
std::vector<VehicleConnection> vehicleConnections(const std::vector<DiagnosticNetworkInterface>& adapters,
                                                  const DiagnosticProfile& profile, std::string_view vehicleAddress);

/// The address of the only connection; none unless there is exactly one.
std::optional<std::string> preferredVehicleAddress(const std::vector<VehicleConnection>& connections);

namespace detail {
/// True for a dotted IPv4 address or an IPv6 address.
bool isIpAddress(std::string_view text);
} // namespace detail

} // namespace kelvara
