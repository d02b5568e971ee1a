#include "session/vehicle_connection.h"

#include "platform/ipv4_text.h"

#include <QHostAddress>

#include <cstdint>

namespace kelvara {
namespace {

/// The vehicle address field as the selection reads it: whether it holds an IP address at all,
/// and its value when that address is IPv4.
struct VehicleAddress {
    bool given{false};
    std::optional<std::uint32_t> ipv4{};
};

VehicleAddress parseVehicleAddress(std::string_view text) {
    const auto ipv4 = parseIPv4(text);
    return {ipv4 || detail::isIpAddress(text), ipv4};
}

/// A usable subnet mask: IPv4 and not 0.0.0.0, which would put every address in one subnet.
std::optional<std::uint32_t> usableMask(std::string_view text) {
    const auto mask = parseIPv4(text);
    return mask && *mask != 0 ? mask : std::nullopt;
}

bool sameSubnet(std::uint32_t a, std::uint32_t b, std::optional<std::uint32_t> mask) {
    return mask && (a & *mask) == (b & *mask);
}

std::string maskOf(const DiagnosticNetworkInterface& adapter, const std::string& address) {
    const auto found = adapter.subnetMasks.find(address);
    return found == adapter.subnetMasks.end() ? std::string() : found->second;
}

/// The reason by which the general customer messages, which do not know the problems, tell the
/// two that they have a text for.
ErrorReason problemReason(VehicleConnectionProblem problem) {
    switch (problem) {
    case VehicleConnectionProblem::noAdapter:
        return ErrorReason::adapterSetup;
    case VehicleConnectionProblem::vinMismatch:
        return ErrorReason::vinMismatch;
    default:
        return ErrorReason::none;
    }
}

} // namespace

namespace detail {
bool isIpAddress(std::string_view text) {
    if (parseIPv4(text)) {
        return true;
    }
    // IPv4 text is read by the one strict parser only; Qt answers for IPv6.
    QHostAddress address;
    return address.setAddress(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))) &&
           address.protocol() == QAbstractSocket::IPv6Protocol;
}
} // namespace detail

std::string_view vehicleConnectionProblemName(VehicleConnectionProblem problem) {
    switch (problem) {
    case VehicleConnectionProblem::noAdapter:
        return "noAdapter";
    case VehicleConnectionProblem::ambiguous:
        return "ambiguous";
    case VehicleConnectionProblem::duplicateAddress:
        return "duplicateAddress";
    case VehicleConnectionProblem::noVehicle:
        return "noVehicle";
    case VehicleConnectionProblem::vinMismatch:
        return "vinMismatch";
    case VehicleConnectionProblem::gatewayNotFound:
        return "gatewayNotFound";
    case VehicleConnectionProblem::gatewayAmbiguous:
        return "gatewayAmbiguous";
    }
    return "unknown";
}

std::string toString(VehicleConnectionProblem problem) {
    return "VehicleConnectionProblem." + std::string(vehicleConnectionProblemName(problem));
}

VehicleConnectionException::VehicleConnectionException(VehicleConnectionProblem problem)
    : Error(ErrorKind::vehicleConnection, "Vehicle connection: " + std::string(vehicleConnectionProblemName(problem)),
            problemReason(problem)),
      m_problem(problem) {}

std::vector<VehicleConnection> vehicleConnections(const std::vector<DiagnosticNetworkInterface>& adapters,
                                                  const DiagnosticProfile& profile, std::string_view vehicleAddress) {
    const VehicleAddress vehicle = parseVehicleAddress(vehicleAddress);
    const std::string profileSource = profile.sourceIp();
    const Json network = profile.network();
    const std::string profileMask = jsonText(network.value("subnetMask", Json()));
    const bool requireExact = network.value("requireExactSourceIp", Json()) == true;
    const auto profileSourceIPv4 = parseIPv4(profileSource);
    const auto profileMaskIPv4 = usableMask(profileMask);

    std::vector<VehicleConnection> candidates;
    for (const auto& adapter : adapters) {
        if (adapter.kind != DiagnosticAdapterKind::wired || !adapter.isConnected()) {
            continue;
        }
        for (const std::string& address : adapter.addresses) {
            const auto local = parseIPv4(address);
            if (!local || isLoopbackAddress(address) || address == vehicleAddress) {
                continue;
            }
            const bool exact = address == profileSource;
            const std::string mask = maskOf(adapter, address);
            if (requireExact && !(exact && mask == profileMask)) {
                continue;
            }
            const bool sameSubnetAsVehicle = vehicle.ipv4 && sameSubnet(*local, *vehicle.ipv4, usableMask(mask));
            const bool sameSubnetAsProfile = !vehicle.given && profileSourceIPv4 &&
                                             sameSubnet(*local, *profileSourceIPv4, profileMaskIPv4);
            if (exact || sameSubnetAsVehicle || sameSubnetAsProfile) {
                candidates.push_back({adapter, address});
            }
        }
    }
    return candidates;
}

std::optional<std::string> preferredVehicleAddress(const std::vector<VehicleConnection>& connections) {
    return connections.size() == 1 ? std::optional<std::string>(connections.front().address) : std::nullopt;
}

} // namespace kelvara
