#pragma once

#include "core/held_secrets.h"
#include "models/diagnostic_profile.h"
#include "protocol/doip/doip_connection_options.h"
#include "protocol/doip/doip_records.h"
#include "protocol/network/diagnostic_network_interface.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The connection settings of a test attempt as the user sees them: text fields filled from the
/// profile and by the attempt, with the VIN the attempt expects.
struct VehicleConnectionFields {
    std::string vin{};
    std::string vehicleIp{};
    std::string sourceIp{};
    std::string testerAddress{};
    std::string targetAddress{};
    std::string tcpPort{"13400"};
    std::string protocolVersion{"2"};
    std::string activationType{"00"};
    std::string oemBytes{};
    std::string responseTimeout{"20"};
    std::string trustedCertificates{};
    std::string certificateChain{};
    std::string privateKey{};
    std::string privateKeyPassword{};
};

/// The connection settings and the checks of one test attempt, as pure functions.

/// The holds of the TLS private key and its password that the fields carry, for the reading that uses them.
std::vector<HeldSecret> holdConnectionSecrets(const VehicleConnectionFields& fields);

/// Fills the connection settings from a profile (the source address is then chosen by
/// `selectConnection`); the TLS switch comes with them.
void loadConnectionSettings(const DiagnosticProfile& profile, VehicleConnectionFields& fields, bool& tlsEnabled);

/// Keeps the source address when a candidate connection has it; otherwise the only candidate's
/// address, or "" when there is not exactly one. Nothing without a profile.
void selectConnection(const std::vector<DiagnosticNetworkInterface>& adapters,
                      const std::optional<DiagnosticProfile>& profile, VehicleConnectionFields& fields);

/// True when an address field holds an IPv4 address, blanks around it allowed.
bool holdsIPv4Address(std::string_view field);

/// The OEM activation bytes: none for a blank field, else exactly four hexadecimal bytes
/// separated by blanks. FormatError otherwise.
std::vector<int> parseOemBytes(std::string_view text);

/// The four checks before a reading, in their order; throws the first that fails.
void checkAttemptSettings(const std::optional<DiagnosticProfile>& profile, const VehicleConnectionFields& fields,
                          const std::vector<DiagnosticNetworkInterface>& adapters);

/// The selected profile with the attempt's connection settings written into it: what the
/// reading and its journal see.
DiagnosticProfile profileWithSettings(const DiagnosticProfile& profile, const VehicleConnectionFields& fields,
                                      bool tlsEnabled);

/// The DoIP options of the attempt.
DoipConnectionOptions attemptConnectionOptions(const VehicleConnectionFields& fields, bool tlsEnabled);

/// The discovery's destinations: the limited broadcast, then the subnet broadcast of the source
/// address on every adapter that lists its mask; each once.
std::vector<std::string> discoveryTargets(const std::vector<DiagnosticNetworkInterface>& adapters,
                                          std::string_view sourceIp);
/// The profile's DoIP UDP port, else 13400.
int discoveryPort(const DiagnosticProfile& profile);

/// Which discovery reply is the vehicle: the one with the wanted VIN, else the only one; none
/// when the user must choose.
std::optional<std::size_t> automaticReplyChoice(const std::vector<DoipVehicle>& replies, std::string_view wantedVin);
/// StateError when the wanted and the chosen VIN are both valid and differ.
void checkChosenVin(std::string_view wantedVin, std::string_view chosenVin);

} // namespace kelvara
