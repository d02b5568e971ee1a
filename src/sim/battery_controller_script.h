#pragma once

#include "core/json.h"
#include "sim/doip_gateway_simulator.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelvara::sim {

/// A battery controller (0x1061) behind the simulator that authenticates one credential: the
/// identity reads, the certificate and proof exchanges of its family (BMS50: service 29, BMS40:
/// routine 0260) answered only for the exact request bytes, the extended session and the
/// read-back of what it accepted. Any other request gets the simulator's negative answer.
struct BatteryControllerScript {
    std::string family{"BMS50"};
    std::string vin{"W1K0000000A000001"};
    QByteArray f100{};      ///< whole F100 response; default by family
    QByteArray backendId{}; ///< 20 bytes by default
    QByteArray certificate{};
    QByteArray challenge{};
    QByteArray proof{};
    int role{0x21};
    QByteArray serial{};
    /// The bytes after 62 01 84 on BMS40; default: 15 filler bytes and `serial`.
    QByteArray certificateInfo{};
    /// DIDs whose whole positive reply the controller gives only on a connection where it
    /// accepted the proof; before that it refuses them with `protectedNrc`.
    std::map<int, QByteArray> protectedReplies{};
    int protectedNrc{0x34};
    /// DIDs refused with `protectedNrc` even after the proof.
    std::vector<int> alwaysRefused{};
    /// Sees every request to the controller first; returns true when it answered it itself.
    std::function<bool(DoipSimPeer& peer, const QByteArray& uds)> beforeAnswer{};

    /// The scenario member "batteryController": "family", "vin", "certificate" and "proof" (Base64),
    /// "serial" (hex bytes) and "role" are required; "f100", "backendId", "challenge" and
    /// "certificateInfo" (hex bytes), "protectedReplies" (a list of "did" and "data") and
    /// "protectedNrc" are optional. FormatError naming the member when one is malformed.
    static BatteryControllerScript fromJson(const Json& member);

    /// Fills the defaults and installs the answers; the script must outlive `gateway`.
    void install(DoipGatewaySimulator& gateway);
    /// The request bytes this controller accepts for the certificate and for the proof.
    QByteArray certificateRequest() const;
    QByteArray proofRequest() const;
};

} // namespace kelvara::sim
