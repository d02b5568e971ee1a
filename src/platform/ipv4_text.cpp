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

bool isLoopbackAddress(std::string_view text) {
    QHostAddress address;
    return address.setAddress(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))) &&
           address.isLoopback();
}

} // namespace kelvara
