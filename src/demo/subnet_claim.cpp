#include "demo/subnet_claim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace kelvara {

SubnetClaim::SubnetClaim(int firstSlot, int slots, const std::string& tag) {
    for (int i = 0; i < slots && m_slot < 0; ++i) {
        const int slot = firstSlot + (::getpid() + i) % slots;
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
