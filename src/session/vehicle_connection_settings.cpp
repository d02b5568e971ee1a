#include "session/vehicle_connection_settings.h"

#include "core/error.h"
#include "core/text.h"
#include "platform/ipv4_text.h"
#include "protocol/network/network_inventory.h"
#include "session/vehicle_connection.h"

#include <QSslCertificate>
#include <QSslKey>

#include <algorithm>
#include <cstdio>

namespace kelvara {
namespace {

constexpr std::int64_t kByteMaximum = 0xFF;

std::string settingText(const Json& doip, const char* key, const char* fallback) {
    const auto it = doip.find(key);
    return it == doip.end() || it->is_null() ? std::string(fallback) : jsonText(*it);
}

std::string oemBytesText(const Json& doip) {
    const auto it = doip.find("activationOemBytes");
    if (it == doip.end() || it->is_null()) {
        return {};
    }
    if (!it->is_array()) {
        return jsonText(*it);
    }
    std::string text;
    for (const Json& item : *it) {
        if (!text.empty()) {
            text += ' ';
        }
        if (isJsonInteger(item)) {
            char pair[24];
            std::snprintf(pair, sizeof pair, "%02llx", static_cast<unsigned long long>(item.get<std::int64_t>()));
            text += pair;
        } else {
            text += jsonText(item);
        }
    }
    return text;
}

int decimalField(std::string_view text, const char* name) {
    const auto value = parseDecimalInteger(trimmed(text));
    if (!value || *value < 0 || *value > 0x7FFFFFFF) {
        throw FormatError(std::string(name) + " must be a whole number.");
    }
    return static_cast<int>(*value);
}

std::vector<std::string> splitAtBlanks(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (!piece.empty()) {
                pieces.push_back(std::move(piece));
                piece.clear();
            }
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) {
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

DoipSecurityContext securityContextOf(const VehicleConnectionFields& fields) {
    DoipSecurityContext context;
    if (!trimmed(fields.trustedCertificates).empty()) {
        context.trustedCertificates = QSslCertificate::fromData(QByteArray::fromStdString(fields.trustedCertificates));
    }
    if (!trimmed(fields.certificateChain).empty()) {
        context.certificateChain = QSslCertificate::fromData(QByteArray::fromStdString(fields.certificateChain));
    }
    if (!trimmed(fields.privateKey).empty()) {
        context.privateKey = QSslKey(QByteArray::fromStdString(fields.privateKey), QSsl::Rsa, QSsl::Pem,
                                     QSsl::PrivateKey, QByteArray::fromStdString(fields.privateKeyPassword));
    }
    return context;
}

} // namespace

void loadConnectionSettings(const DiagnosticProfile& profile, VehicleConnectionFields& fields, bool& tlsEnabled) {
    const Json doip = profile.doip();
    fields.vehicleIp = profile.vehicleIp();
    fields.sourceIp = profile.sourceIp();
    fields.testerAddress = settingText(doip, "testerAddress", "");
    fields.targetAddress = settingText(doip, "targetAddress", "");
    fields.tcpPort = settingText(doip, "tcpPort", "13400");
    fields.protocolVersion = settingText(doip, "protocolVersion", "2");
    fields.activationType = settingText(doip, "activationType", "00");
    fields.oemBytes = oemBytesText(doip);
    fields.responseTimeout = settingText(doip, "responseTimeoutSeconds", "20");
    tlsEnabled = doip.value("tls", Json()) == true;
}

void selectConnection(const std::vector<DiagnosticNetworkInterface>& adapters,
                      const std::optional<DiagnosticProfile>& profile, VehicleConnectionFields& fields) {
    if (!profile) {
        return;
    }
    const auto candidates = vehicleConnections(adapters, *profile, fields.vehicleIp);
    const bool kept = std::any_of(candidates.begin(), candidates.end(), [&](const VehicleConnection& candidate) {
        return candidate.address == fields.sourceIp;
    });
    if (!kept) {
        fields.sourceIp = preferredVehicleAddress(candidates).value_or("");
    }
}

bool holdsIPv4Address(std::string_view field) {
    return parseIPv4(trimmed(field)).has_value();
}

std::vector<int> parseOemBytes(std::string_view text) {
    const std::string field = trimmed(text);
    if (field.empty()) {
        return {};
    }
    std::vector<int> bytes;
    for (const auto& piece : splitAtBlanks(field)) {
        bytes.push_back(static_cast<int>(parseHexAddress(Json(piece), kByteMaximum).value_or(0)));
    }
    if (bytes.size() != 4) {
        throw FormatError("OEM activation data must be exactly four bytes, or empty.");
    }
    return bytes;
}

void checkAttemptSettings(const std::optional<DiagnosticProfile>& profile, const VehicleConnectionFields& fields,
                          const std::vector<DiagnosticNetworkInterface>& adapters) {
    if (!profile) {
        throw StateError("Select or import a diagnostic profile.");
    }
    const auto tester = parseHexAddress(Json(fields.testerAddress));
    const auto target = parseHexAddress(Json(fields.targetAddress));
    if (!tester || !target) {
        throw FormatError("This profile requires an observed tester and BMS address. Enter them under Connection "
                          "settings; candidate settings are listed there for review.",
                          ErrorReason::serviceSetup);
    }
    if (!holdsIPv4Address(fields.vehicleIp)) {
        throw FormatError("Find the vehicle or enter its IPv4 address.");
    }
    const std::string source = trimmed(fields.sourceIp);
    const bool assigned = std::any_of(adapters.begin(), adapters.end(), [&](const DiagnosticNetworkInterface& adapter) {
        return std::find(adapter.addresses.begin(), adapter.addresses.end(), source) != adapter.addresses.end();
    });
    if (!assigned) {
        throw FormatError("The vehicle address is no longer assigned to the Ethernet adapter. Keep the cable "
                          "connected and try again.",
                          ErrorReason::adapterSetup);
    }
}

DiagnosticProfile profileWithSettings(const DiagnosticProfile& profile, const VehicleConnectionFields& fields,
                                      bool tlsEnabled) {
    Json data = profile.copy().profile();
    Json network = profile.network();
    network["vehicleIp"] = trimmed(fields.vehicleIp);
    network["localIp"] = trimmed(fields.sourceIp);
    Json doip = profile.doip();
    doip["testerAddress"] = trimmed(fields.testerAddress);
    doip["targetAddress"] = trimmed(fields.targetAddress);
    doip["activationType"] = trimmed(fields.activationType);
    doip["activationOemBytes"] = trimmed(fields.oemBytes);
    doip["tcpPort"] = decimalField(fields.tcpPort, "The TCP port");
    doip["protocolVersion"] = decimalField(fields.protocolVersion, "The DoIP protocol version");
    doip["responseTimeoutSeconds"] = decimalField(fields.responseTimeout, "The response time-out");
    doip["tls"] = tlsEnabled;
    data["network"] = std::move(network);
    data["doip"] = std::move(doip);
    return DiagnosticProfile(std::move(data));
}

std::vector<HeldSecret> holdConnectionSecrets(const VehicleConnectionFields& fields) {
    std::vector<HeldSecret> held = holdPrivateKeyPem(fields.privateKey);
    if (HeldSecret password(fields.privateKeyPassword); password.holds()) {
        held.push_back(std::move(password));
    }
    return held;
}

DoipConnectionOptions attemptConnectionOptions(const VehicleConnectionFields& fields, bool tlsEnabled) {
    DoipConnectionOptions options;
    options.vehicleIp = trimmed(fields.vehicleIp);
    options.sourceIp = trimmed(fields.sourceIp);
    options.testerAddress = static_cast<int>(parseHexAddress(Json(fields.testerAddress)).value_or(0));
    options.tcpPort = decimalField(fields.tcpPort, "The TCP port");
    options.udpPort = 13400;
    options.protocolVersion = decimalField(fields.protocolVersion, "The DoIP protocol version");
    options.activationType = static_cast<int>(parseHexAddress(Json(fields.activationType), kByteMaximum).value_or(0));
    options.activationOemBytes = parseOemBytes(fields.oemBytes);
    options.connectTimeout = DoipSeconds(5.0);
    options.responseTimeout = DoipSeconds(decimalField(fields.responseTimeout, "The response time-out"));
    options.useTls = tlsEnabled;
    if (tlsEnabled) {
        options.securityContext = securityContextOf(fields);
    }
    options.allowWorkerTls = trimmed(fields.trustedCertificates).empty() && trimmed(fields.certificateChain).empty() &&
                             trimmed(fields.privateKey).empty();
    return options;
}

std::vector<std::string> discoveryTargets(const std::vector<DiagnosticNetworkInterface>& adapters,
                                          std::string_view sourceIp) {
    const std::string source = trimmed(sourceIp);
    std::vector<std::string> targets{"255.255.255.255"};
    for (const auto& adapter : adapters) {
        const auto mask = adapter.subnetMasks.find(source);
        if (mask == adapter.subnetMasks.end()) {
            continue;
        }
        const std::string broadcast = NetworkInventory::broadcastAddress(source, mask->second);
        if (std::find(targets.begin(), targets.end(), broadcast) == targets.end()) {
            targets.push_back(broadcast);
        }
    }
    return targets;
}

int discoveryPort(const DiagnosticProfile& profile) {
    const Json doip = profile.doip();
    const auto port = doip.find("udpPort");
    if (port == doip.end() || !isJsonInteger(*port)) {
        return 13400;
    }
    const auto value = port->get<std::int64_t>();
    return value > 0 && value <= 0xFFFF ? static_cast<int>(value) : 13400;
}

std::optional<std::size_t> automaticReplyChoice(const std::vector<DoipVehicle>& replies, std::string_view wantedVin) {
    const std::string wanted = toUpperAscii(trimmed(wantedVin));
    // A blank VIN field names no vehicle; a reply without a VIN must not pass for it.
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (!wanted.empty() && toUpperAscii(replies[i].vin) == wanted) {
            return i;
        }
    }
    if (replies.size() == 1) {
        return 0;
    }
    return std::nullopt;
}

void checkChosenVin(std::string_view wantedVin, std::string_view chosenVin) {
    if (isValidVin(wantedVin) && isValidVin(chosenVin) &&
        toUpperAscii(trimmed(wantedVin)) != toUpperAscii(trimmed(chosenVin))) {
        throw StateError("The connected VIN does not match the selected VIN.", ErrorReason::vinMismatch);
    }
}

} // namespace kelvara
