#pragma once

#include "protocol/doip/doip_frame.h"

#include <QByteArray>

#include <cstdint>

namespace kelvara::test {

/// The logical addresses of the gateway simulator's road: the tester it expects, the gateway itself
/// and the battery controller behind it.
inline constexpr std::uint16_t kSimTester = 0x0E80;
inline constexpr std::uint16_t kSimGateway = 0x1059;
inline constexpr std::uint16_t kSimBattery = 0x1A01;

/// A DoIP frame of `type` around `payload`, in protocol `version`.
inline QByteArray frame(std::uint16_t type, const QByteArray& payload, int version = 2) {
    return encodeDoipFrame(type, payload, version);
}

} // namespace kelvara::test
