#include "sim/battery_controller_script.h"

#include "core/hex.h"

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

void answer(DoipSimPeer& peer, std::uint16_t tester, const QByteArray& response) {
    peer.sendAck(true, kBattery, tester, 0);
    peer.sendDiagnostic(kBattery, tester, response);
}

/// The DID of a ReadDataByIdentifier request, or none.
std::optional<int> readDidOf(const QByteArray& uds) {
    if (uds.size() != 3 || static_cast<std::uint8_t>(uds[0]) != 0x22) {
        return std::nullopt;
    }
    return (static_cast<std::uint8_t>(uds[1]) << 8) | static_cast<std::uint8_t>(uds[2]);
}

} // namespace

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
    gateway.respond(kBattery, bytesOf({0x22, 0xF1, 0x90}), bytesOf({0x62, 0xF1, 0x90}) + QByteArray::fromStdString(vin));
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
    gateway.onRequest([this](DoipSimPeer& peer, std::uint16_t tester, std::uint16_t target, const QByteArray& uds) {
        if (target != kBattery) {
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
            answer(peer, tester, refusal);
            return true;
        }
        const auto reply = protectedReplies.find(*did);
        if (reply == protectedReplies.end()) {
            return false;
        }
        answer(peer, tester, peer.property(kAuthenticated).toBool() ? reply->second : refusal);
        return true;
    });
}

} // namespace kelvara::sim
