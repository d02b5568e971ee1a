#include "platform/local_ipv4.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace kelvara {
namespace {

struct SocketDescriptor {
    int fd;
    ~SocketDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

/// The interface records of the IPv4 addresses the kernel holds, asked of it directly: listing
/// every link with its statistics and every IPv6 address as well costs many times more.
std::vector<ifreq> ipv4InterfaceAddresses(int fd) {
    ifconf query{};
    if (::ioctl(fd, SIOCGIFCONF, &query) != 0 || query.ifc_len <= 0) {
        return {};
    }
    // Room for one more record than asked for: an address added in between shows as a full buffer.
    std::vector<ifreq> records(static_cast<std::size_t>(query.ifc_len) / sizeof(ifreq) + 1);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ifconf list{};
        list.ifc_len = static_cast<int>(records.size() * sizeof(ifreq));
        list.ifc_req = records.data();
        if (::ioctl(fd, SIOCGIFCONF, &list) != 0 || list.ifc_len < 0) {
            return {};
        }
        const auto filled = static_cast<std::size_t>(list.ifc_len) / sizeof(ifreq);
        if (filled < records.size()) {
            records.resize(filled);
            return records;
        }
        records.resize(records.size() * 2);
    }
    return {};
}

bool isUp(int fd, const ifreq& record) {
    ifreq flags{};
    std::memcpy(flags.ifr_name, record.ifr_name, sizeof flags.ifr_name);
    return ::ioctl(fd, SIOCGIFFLAGS, &flags) == 0 && (flags.ifr_flags & IFF_UP) != 0;
}

} // namespace

bool holdsAssignedIPv4(const std::function<bool(std::uint32_t)>& wanted) {
    const SocketDescriptor socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) {
        return false;
    }
    for (const ifreq& record : ipv4InterfaceAddresses(socket.fd)) {
        if (record.ifr_addr.sa_family != AF_INET) {
            continue;
        }
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &record.ifr_addr, sizeof ipv4);
        if (wanted(ntohl(ipv4.sin_addr.s_addr)) && isUp(socket.fd, record)) {
            return true;
        }
    }
    return false;
}

bool isAssignedIPv4(std::uint32_t address) {
    return holdsAssignedIPv4([address](std::uint32_t assigned) { return assigned == address; });
}

} // namespace kelvara
