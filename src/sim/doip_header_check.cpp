#include "sim/doip_header_check.h"

#include "core/hex.h"

#include <algorithm>

namespace kelvara::sim {
namespace {

/// Identification requests may carry this instead of a version the sender knows the entity speaks.
constexpr std::uint8_t kDefaultVersion = 0xFF;

bool isIdentificationRequest(std::uint16_t payloadType) {
    return payloadType == wireType(DoipPayloadType::VehicleIdentificationRequest) ||
           payloadType == kIdentificationByEid || payloadType == kIdentificationByVin;
}

/// The payload lengths that a type may carry; none when the entity does not take the type here.
std::optional<bool> lengthFits(std::uint16_t payloadType, std::uint32_t length, SimTransport transport) {
    if (transport == SimTransport::tcp) {
        switch (static_cast<DoipPayloadType>(payloadType)) {
        case DoipPayloadType::RoutingActivationRequest:
            return length == 7 || length == 11;
        case DoipPayloadType::AliveCheckResponse:
            return length == 2;
        case DoipPayloadType::DiagnosticMessage:
            return length >= 5; // source, target and at least one byte of user data
        default:
            return std::nullopt;
        }
    }
    switch (payloadType) {
    case wireType(DoipPayloadType::VehicleIdentificationRequest):
    case kEntityStatusRequest:
    case kPowerModeRequest:
        return length == 0;
    case kIdentificationByEid:
        return length == 6;
    case kIdentificationByVin:
        return length == 17;
    default:
        return std::nullopt;
    }
}

} // namespace

bool closesConnection(SimHeaderNack nack) {
    return nack == SimHeaderNack::incorrectPattern || nack == SimHeaderNack::invalidPayloadLength;
}

std::uint32_t declaredPayloadLength(QByteArrayView header) {
    return (static_cast<std::uint32_t>(doipU16(header, 4)) << 16) | doipU16(header, 6);
}

std::optional<SimHeaderNack> checkDoipHeader(QByteArrayView header, SimTransport transport,
                                             const SimHeaderLimits& limits) {
    const std::uint8_t version = byteAt(header, 0);
    const std::uint16_t payloadType = doipU16(header, 2);
    const bool defaultVersion = transport == SimTransport::udp && version == kDefaultVersion &&
                                isIdentificationRequest(payloadType);
    const bool known = std::find(limits.versions.begin(), limits.versions.end(), version) != limits.versions.end();
    if ((version ^ byteAt(header, 1)) != 0xFF || (!known && !defaultVersion)) {
        return SimHeaderNack::incorrectPattern;
    }
    const std::uint32_t length = declaredPayloadLength(header);
    const auto fits = lengthFits(payloadType, length, transport);
    if (!fits) {
        return SimHeaderNack::unknownPayloadType;
    }
    if (length > limits.maxDataSize) {
        return SimHeaderNack::messageTooLarge;
    }
    if (length > limits.freeMemory) {
        return SimHeaderNack::outOfMemory;
    }
    if (!*fits) {
        return SimHeaderNack::invalidPayloadLength;
    }
    return std::nullopt;
}

} // namespace kelvara::sim
