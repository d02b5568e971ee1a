#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvara {

/// Payload types of the DoIP generic header that the system uses.
enum class DoipPayloadType : std::uint16_t {
    GenericNack = 0x0000,
    VehicleIdentificationRequest = 0x0001,
    VehicleIdentificationResponse = 0x0004,
    RoutingActivationRequest = 0x0005,
    RoutingActivationResponse = 0x0006,
    AliveCheckRequest = 0x0007,
    AliveCheckResponse = 0x0008,
    DiagnosticMessage = 0x8001,
    DiagnosticAck = 0x8002,
    DiagnosticNack = 0x8003,
};

inline constexpr int kDoipHeaderSize = 8;
/// A declared payload above this is refused before any of it is buffered.
inline constexpr std::uint32_t kMaxDoipPayload = 1'048'576;

/// The 8-byte header (version, inverse version, type, length; big-endian) and the payload.
QByteArray encodeDoipFrame(std::uint16_t type, QByteArrayView payload, int version);

/// The big-endian 16-bit value at `offset`; the caller has checked the bounds.
inline std::uint16_t doipU16(QByteArrayView bytes, qsizetype offset) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[offset]) << 8) |
                                      static_cast<std::uint8_t>(bytes[offset + 1]));
}

/// Appends `value` big-endian.
inline void appendU16(QByteArray& bytes, std::uint16_t value) {
    bytes.append(static_cast<char>(value >> 8));
    bytes.append(static_cast<char>(value & 0xFF));
}

/// 169.254.0.0/16.
bool isLinkLocalIpv4(std::string_view text);

} // namespace kelvara
