#pragma once

#include "protocol/doip/doip_frame.h"

#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvara::sim {

constexpr std::uint16_t wireType(DoipPayloadType type) {
    return static_cast<std::uint16_t>(type);
}

// Payload types that only the vehicle's UDP side takes and the client never sends.
inline constexpr std::uint16_t kIdentificationByEid = 0x0002;
inline constexpr std::uint16_t kIdentificationByVin = 0x0003;
inline constexpr std::uint16_t kEntityStatusRequest = 0x4001;
inline constexpr std::uint16_t kEntityStatusResponse = 0x4002;
inline constexpr std::uint16_t kPowerModeRequest = 0x4003;
inline constexpr std::uint16_t kPowerModeResponse = 0x4004;

/// The generic header negative acknowledgement codes.
enum class SimHeaderNack : std::uint8_t {
    incorrectPattern = 0x00,
    unknownPayloadType = 0x01,
    messageTooLarge = 0x02,
    outOfMemory = 0x03,
    invalidPayloadLength = 0x04,
};

/// Which socket a frame came in on: each takes its own payload types.
enum class SimTransport {
    tcp,
    udp
};

/// What the entity can take: its protocol versions and its buffers.
struct SimHeaderLimits {
    std::vector<int> versions{2};
    std::uint32_t maxDataSize{4096}; ///< the largest payload the entity processes at all
    std::uint32_t freeMemory{4096};  ///< what it can buffer right now
};

/// After a pattern or length refusal the connection is closed; after the others the payload is
/// dropped and the connection goes on.
bool closesConnection(SimHeaderNack nack);

/// Checks the 8-byte header at the start of `header` in the order a strict entity does: pattern,
/// payload type, size against the buffers, payload length for the type. None: take the frame.
std::optional<SimHeaderNack> checkDoipHeader(QByteArrayView header, SimTransport transport,
                                             const SimHeaderLimits& limits);

/// The payload length that the header declares; the caller has checked the 8 bytes are there.
std::uint32_t declaredPayloadLength(QByteArrayView header);

} // namespace kelvara::sim
