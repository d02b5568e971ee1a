#include "sim/battery_controller_script.h"

#include "core/error.h"
#include "core/hex.h"
#include "models/diagnostic_profile.h"
#include "sim/scenario_fields.h"

#include <algorithm>
#include <optional>

namespace kelvara::sim {
namespace {

constexpr std::uint16_t kBattery = 0x1061;

QByteArray length(qsizetype n) {
    return bytesOf({static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)});
}

QByteArray filled(int size, int first) {
    QByteArray out;
    for (int i = 0; i < size; ++i) {
        out.append(static_cast<char>((first + i) & 0xFF));
    }
    return out;
}

bool modern(const BatteryControllerScript& script) {
    return script.family == "BMS50";
}

/// Marks the connection on which the controller accepted the proof.
constexpr const char* kAuthenticated = "batteryControllerAuthenticated";

/// The battery controller's acknowledgement and answer to `request`.
void answer(DoipSimPeer& peer, DoipMessageAddresses request, const QByteArray& response) {
    peer.sendAck(true, request.answer(), 0);
    peer.sendDiagnostic(request.answer(), response);
}

/// The DID of a ReadDataByIdentifier request, or none.
std::optional<int> readDidOf(const QByteArray& uds) {
    if (uds.size() != 3 || static_cast<std::uint8_t>(uds[0]) != 0x22) {
        return std::nullopt;
    }
    return (static_cast<std::uint8_t>(uds[1]) << 8) | static_cast<std::uint8_t>(uds[2]);
}

/// The exchanges put a byte string behind a two-byte length.
QByteArray lengthLimited(std::string_view key, QByteArray bytes) {
    if (bytes.size() > 0xFFFF) {
        throw FormatError("Scenario member \"" + std::string(key) + "\" is longer than 65535 bytes.");
    }
    return bytes;
}

/// Empty when the member is left out: the script then fills its default.
QByteArray optionalHexBytes(const Json& member, std::string_view key) {
    return optionalMember(member, key) ? hexBytesMember(member, key) : QByteArray();
}

std::map<int, QByteArray> protectedRepliesOf(const Json& list) {
    std::map<int, QByteArray> replies;
    for (const Json& item : list) {
        const std::uint16_t did = hexMember(item, "did");
        QByteArray reply = bytesOf({0x62, did >> 8, did & 0xFF});
        reply.append(hexBytesMember(item, "data"));
        replies[did] = reply;
    }
    return replies;
}

} // namespace

BatteryControllerScript BatteryControllerScript::fromJson(const Json& member) {
    if (!member.is_object()) {
        throw FormatError("Scenario member \"batteryController\" must be an object.");
    }
    BatteryControllerScript script;
    script.family = requireString(member, "family");
    if (script.family != "BMS50" && script.family != "BMS40") {
        throw FormatError("Scenario member \"family\" must be \"BMS50\" or \"BMS40\".");
    }
    script.vin = requireString(member, "vin");
    if (script.vin.size() != 17 || !isValidVin(script.vin)) {
        throw FormatError("Scenario member \"vin\" must be a 17-character VIN.");
    }
    script.certificate = lengthLimited("certificate", base64Member(member, "certificate"));
    script.proof = lengthLimited("proof", base64Member(member, "proof"));
    script.serial = hexBytesMember(member, "serial");
    if (script.serial.isEmpty()) {
        throw FormatError("Scenario member \"serial\" holds no byte.");
    }
    const std::int64_t role = requireInteger(member, "role");
    if (role < 0 || role > 0xFF) {
        throw FormatError("Scenario member \"role\" must lie between 0 and 255.");
    }
    script.role = static_cast<int>(role);
    script.f100 = optionalHexBytes(member, "f100");
    script.backendId = optionalHexBytes(member, "backendId");
    script.challenge = lengthLimited("challenge", optionalHexBytes(member, "challenge"));
    script.certificateInfo = optionalHexBytes(member, "certificateInfo");
    if (const auto* replies = optionalArray(member, "protectedReplies")) {
        script.protectedReplies = protectedRepliesOf(*replies);
    }
    if (optionalMember(member, "protectedNrc")) {
        script.protectedNrc = hexMember(member, "protectedNrc", 0xFF);
    }
    return script;
}

QByteArray BatteryControllerScript::certificateRequest() const {
    if (modern(*this)) {
        return bytesOf({0x29, 0x01, 0x00}) + length(certificate.size()) + certificate + bytesOf({0x00, 0x00});
    }
    return bytesOf({0x31, 0x01, 0x02, 0x60, 0x00, 0x00, 0x00, 0x00}) + length(certificate.size()) + certificate;
}

QByteArray BatteryControllerScript::proofRequest() const {
    if (modern(*this)) {
        return bytesOf({0x29, 0x03}) + length(proof.size()) + proof + bytesOf({0x00, 0x00});
    }
    return bytesOf({0x31, 0x01, 0x02, 0x60, 0x00, 0x01, 0x00, 0x00}) + length(proof.size()) + proof;
}

void BatteryControllerScript::install(DoipGatewaySimulator& gateway) {
    if (f100.isEmpty()) {
        f100 = modern(*this) ? bytesOf({0x62, 0xF1, 0x00, 0x00, 0xA0, 0x13, 0x07})
                             : bytesOf({0x62, 0xF1, 0x00, 0x00, 0x90, 0x02, 0x00});
    }
    if (backendId.isEmpty()) {
        backendId = filled(20, 0xB0);
    }
    if (certificate.isEmpty()) {
        certificate = filled(300, 0x30);
    }
    if (challenge.isEmpty()) {
        challenge = filled(16, 0xC0);
    }
    if (proof.isEmpty()) {
        proof = filled(64, 0x50);
    }
    if (serial.isEmpty()) {
        serial = bytesOf({0x0A, 0xBC, 0xDE});
    }
    if (certificateInfo.isEmpty()) {
        certificateInfo = filled(15, 0x01) + serial;
    }

    gateway.respond(kBattery, bytesOf({0x22, 0xF1, 0x00}), f100);
    gateway.respond(kBattery, bytesOf({0x22, 0xF1, 0x90}),
                    bytesOf({0x62, 0xF1, 0x90}) + QByteArray::fromStdString(vin));
    gateway.respond(kBattery, bytesOf({0x22, 0x01, 0x82}), bytesOf({0x62, 0x01, 0x82}) + backendId);
    gateway.respond(kBattery, bytesOf({0x10, 0x03}), bytesOf({0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}));
    if (modern(*this)) {
        // certificate verified, ownership verification necessary; challenge; no server key
        gateway.respond(kBattery, certificateRequest(),
                        bytesOf({0x69, 0x01, 0x11}) + length(challenge.size()) + challenge + bytesOf({0x00, 0x00}));
        gateway.respond(kBattery, proofRequest(), bytesOf({0x69, 0x03, 0x12, 0x00, 0x00}));
        gateway.respond(kBattery, bytesOf({0x22, 0x01, 0x8C}), bytesOf({0x62, 0x01, 0x8C, role}));
    } else {
        gateway.respond(kBattery, certificateRequest(),
                        bytesOf({0x71, 0x01, 0x02, 0x60, 0x00, 0x00}) + length(challenge.size()) + challenge);
        gateway.respond(kBattery, proofRequest(), bytesOf({0x71, 0x01, 0x02, 0x60, 0x00, 0x01}));
        gateway.respond(kBattery, bytesOf({0x22, 0x01, 0x84}), bytesOf({0x62, 0x01, 0x84}) + certificateInfo);
    }
    gateway.onRequest([this](DoipSimPeer& peer, DoipMessageAddresses request, const QByteArray& uds) {
        if (request.target != kBattery) {
            return false;
        }
        if (beforeAnswer && beforeAnswer(peer, uds)) {
            return true;
        }
        if (uds == proofRequest()) {
            peer.setProperty(kAuthenticated, true);
            return false;
        }
        const auto did = readDidOf(uds);
        if (!did) {
            return false;
        }
        const QByteArray refusal = bytesOf({0x7F, 0x22, protectedNrc});
        if (std::find(alwaysRefused.begin(), alwaysRefused.end(), *did) != alwaysRefused.end()) {
            answer(peer, request, refusal);
            return true;
        }
        const auto reply = protectedReplies.find(*did);
        if (reply == protectedReplies.end()) {
            return false;
        }
        answer(peer, request, peer.property(kAuthenticated).toBool() ? reply->second : refusal);
        return true;
    });
}

} // namespace kelvara::sim
