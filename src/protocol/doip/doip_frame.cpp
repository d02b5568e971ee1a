#include "protocol/doip/doip_frame.h"

#include "platform/ipv4_text.h"

#include <arpa/inet.h>

#include <string>

namespace kelvara {

QByteArray encodeDoipFrame(std::uint16_t type, QByteArrayView payload, int version) {
    QByteArray frame;
    frame.reserve(kDoipHeaderSize + payload.size());
    const auto versionByte = static_cast<std::uint8_t>(version);
    frame.append(static_cast<char>(versionByte));
    frame.append(static_cast<char>(static_cast<std::uint8_t>(~versionByte)));
    appendU16(frame, type);
    const auto length = static_cast<std::uint32_t>(payload.size());
    appendU16(frame, static_cast<std::uint16_t>(length >> 16));
    appendU16(frame, static_cast<std::uint16_t>(length & 0xFFFF));
    frame.append(payload);
    return frame;
}

bool isLinkLocalIpv4(std::string_view text) {
    const auto address = parseIPv4(text);
    return address && (*address >> 16) == 0xA9FE;
}

} // namespace kelvara
