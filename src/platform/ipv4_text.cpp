#include "platform/ipv4_text.h"

#include <QHostAddress>
#include <QString>

#include <arpa/inet.h>

#include <cstdio>

namespace kelvara {

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    // inet_pton needs a terminated string and accepts only the four-part decimal form.
    if (text.empty() || text.size() > 15) {
        return std::nullopt;
    }
    const std::string terminated(text);
    in_addr address{};
    if (::inet_pton(AF_INET, terminated.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return ntohl(address.s_addr);
}

std::string formatIPv4(std::uint32_t address) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", (address >> 24) & 0xFFU, (address >> 16) & 0xFFU,
                  (address >> 8) & 0xFFU, address & 0xFFU);
    return buffer;
}

std::optional<std::uint32_t> ipv4PrefixMask(int prefix) {
    if (prefix < 0 || prefix > 32) {
        return std::nullopt;
    }
    // A shift by 32 is undefined, so the empty prefix is its own case.
    return prefix == 0 ? 0U : ~std::uint32_t{0} << (32 - prefix);
}

bool isPrivateOrLinkLocalIPv4(std::uint32_t address) {
    const std::uint32_t first = address >> 24;
    const std::uint32_t second = (address >> 16) & 0xFFU;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168) ||
           (first == 169 && second == 254);
}

bool isIPv4HostAddress(std::uint32_t address, std::uint32_t mask) {
    const std::uint32_t host = address & ~mask;
    return host != 0 && host != ~mask;
}

bool isLoopbackAddress(std::string_view text) {
    QHostAddress address;
    return address.setAddress(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))) &&
           address.isLoopback();
}

} // namespace kelvara
