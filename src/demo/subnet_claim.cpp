#include "demo/subnet_claim.h"

#include "platform/local_ipv4.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvara {
namespace {

// Whether an interface of this network namespace holds an IPv4 address inside
// 169.254.<slot>.0/24, such as a link left behind by a run that was killed: a new link there
// would share its route, and packets for the new link could leave through the old one.
bool addressedOnAnInterface(int slot) {
    const std::uint32_t subnet = (169U << 24) | (254U << 16) | (static_cast<std::uint32_t>(slot) << 8);
    return holdsAssignedIPv4([subnet](std::uint32_t address) { return (address & 0xFFFFFF00U) == subnet; });
}

} // namespace

SubnetClaim::SubnetClaim(int firstSlot, int slotCount, const std::string& tag) {
    for (int i = 0; i < slotCount && m_slot < 0; ++i) {
        const int slot = firstSlot + (::getpid() + i) % slotCount;
        if (addressedOnAnInterface(slot)) {
            continue;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = tag + std::to_string(slot);
        std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            m_fd = fd;
            m_slot = slot;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
}

SubnetClaim::~SubnetClaim() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string SubnetClaim::address(int host) const {
    return "169.254." + std::to_string(m_slot) + "." + std::to_string(host);
}

} // namespace kelvara
