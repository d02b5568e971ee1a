#include "models/mercedes_authentication_types.h"

#include "core/hex.h"
#include "core/text.h"
#include "models/diagnostic_profile.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace kelvara {

std::string protocolName(MercedesAuthenticationProtocol protocol) {
    switch (protocol) {
    case MercedesAuthenticationProtocol::legacy0260:
        return "legacy0260";
    case MercedesAuthenticationProtocol::uds29:
        return "uds29";
    }
    return "uds29";
}

std::string toString(MercedesAuthenticationProtocol protocol) {
    return "MercedesAuthenticationProtocol." + protocolName(protocol);
}

namespace {

// Variant and version pairs (F100 bytes 4 and 5) whose authentication is not supported.
constexpr std::array<std::uint16_t, 12> kUnsupportedVariants{0x9001, 0x9003, 0x9005, 0x9006, 0x9007, 0x9008,
                                                             0xA003, 0xA004, 0xA005, 0xA010, 0xA011, 0xA012};

} // namespace

bool isExactVin(std::string_view text) {
    return text.size() == 17 && isValidVin(text) && toUpperAscii(text) == text;
}

std::optional<MercedesAuthenticationProfile>
MercedesAuthenticationProfile::fromF100(QByteArrayView response, std::optional<std::string_view> expectedFamily) {
    if (response.size() != 7 || byteAt(response, 0) != 0x62 || byteAt(response, 1) != 0xF1 ||
        byteAt(response, 2) != 0x00 || byteAt(response, 3) != 0x00) {
        return std::nullopt;
    }
    MercedesAuthenticationProfile profile;
    switch (byteAt(response, 4)) {
    case 0xA0:
        profile.family = "BMS50";
        profile.protocol = MercedesAuthenticationProtocol::uds29;
        break;
    case 0x90:
        profile.family = "BMS40";
        profile.protocol = MercedesAuthenticationProtocol::legacy0260;
        break;
    default:
        return std::nullopt;
    }
    if (expectedFamily && *expectedFamily != profile.family) {
        return std::nullopt;
    }
    const auto variant = static_cast<std::uint16_t>(byteAt(response, 4) << 8 | byteAt(response, 5));
    for (const auto excluded : kUnsupportedVariants) {
        if (variant == excluded) {
            return std::nullopt;
        }
    }
    profile.variant = hex16(variant);
    return profile;
}

std::string MercedesAuthenticationException::textForm(const std::string& code, std::optional<int> nrc,
                                                      std::optional<int> returnValue) {
    std::string text = "MercedesAuthenticationException(" + code;
    if (nrc) {
        text += ", NRC " + hexNumber(static_cast<unsigned>(*nrc));
    }
    if (returnValue) {
        text += ", return " + hexNumber(static_cast<unsigned>(*returnValue));
    }
    return text + ")";
}

MercedesAuthenticationException::MercedesAuthenticationException(std::string code, std::optional<int> nrc,
                                                                 std::optional<int> returnValue)
    : Error(textForm(code, nrc, returnValue)), m_code(std::move(code)), m_nrc(nrc), m_returnValue(returnValue) {}

} // namespace kelvara
