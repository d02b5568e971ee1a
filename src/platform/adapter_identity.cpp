#include "platform/adapter_identity.h"

#include "core/posix_file.h"

#include <QUuid>

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace kelvara {
namespace {

// The namespace of this program's adapter identifiers; fixed forever, because identifiers are
// remembered across versions.
const QUuid kAdapterNamespace{"{22ebd6bd-64cb-470e-90a2-449f184802f7}"};

constexpr std::size_t kMaxHardwareAddress = 32; // MAX_ADDR_LEN of the kernel

} // namespace

bool isBracedGuid(std::string_view text) {
    constexpr std::string_view shape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool matches = shape[i] == 'x' ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0
                                             : text[i] == shape[i];
        if (!matches) {
            return false;
        }
    }
    return true;
}

bool isUnsetHardwareAddress(QByteArrayView address) {
    return std::all_of(address.begin(), address.end(), [](char byte) { return byte == 0; });
}

std::optional<QByteArray> readPermanentHardwareAddress(const std::string& interfaceName) {
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) {
        return std::nullopt;
    }
    const detail::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return std::nullopt;
    }
    // The request is a header followed by the address buffer (a flexible array in C).
    alignas(ethtool_perm_addr) unsigned char request[sizeof(ethtool_perm_addr) + kMaxHardwareAddress]{};
    ethtool_perm_addr header{};
    header.cmd = ETHTOOL_GPERMADDR;
    header.size = kMaxHardwareAddress;
    std::memcpy(request, &header, sizeof header);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, interfaceName.data(), interfaceName.size());
    ifr.ifr_data = reinterpret_cast<char*>(request);
    if (::ioctl(socket.get(), SIOCETHTOOL, &ifr) != 0) {
        return std::nullopt;
    }
    std::memcpy(&header, request, sizeof header);
    if (header.size > kMaxHardwareAddress) {
        return std::nullopt;
    }
    QByteArray address(reinterpret_cast<const char*>(request + sizeof header), static_cast<qsizetype>(header.size));
    if (isUnsetHardwareAddress(address)) {
        return std::nullopt;
    }
    return address;
}

std::optional<std::string> adapterHardwareId(QByteArrayView permanentAddress, QByteArrayView currentAddress,
                                             std::string_view interfaceName) {
    QByteArray name;
    if (!isUnsetHardwareAddress(permanentAddress)) {
        name = "permanent:" + permanentAddress.toByteArray();
    } else if (!isUnsetHardwareAddress(currentAddress)) {
        name = "current:" + currentAddress.toByteArray() + ":" +
               QByteArray(interfaceName.data(), static_cast<qsizetype>(interfaceName.size()));
    } else {
        return std::nullopt;
    }
    const QUuid id = QUuid::createUuidV5(kAdapterNamespace, name);
    return id.toString(QUuid::WithBraces).toUpper().toStdString();
}

std::optional<std::string> addressHardwareId(QByteArrayView address) {
    return adapterHardwareId(address, {}, {});
}

} // namespace kelvara
