#include "platform/netlink/arp_probe.h"

#include "platform/netlink/route_netlink.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

namespace kelvara {
namespace {

using ProbeClock = std::chrono::steady_clock;

constexpr std::size_t kEthernetAddressLength = 6;
/// More packets than a packet socket's default receive buffer (208 KiB) holds of the smallest
/// ones, each counted with its few hundred bytes of kernel bookkeeping.
constexpr int kQueuedPacketsRead = 1024;

/// The ARP body for IPv4 over Ethernet, in wire order.
struct ArpPacket {
    std::uint16_t hardwareType;
    std::uint16_t protocolType;
    std::uint8_t hardwareLength;
    std::uint8_t protocolLength;
    std::uint16_t operation;
    std::array<std::uint8_t, kEthernetAddressLength> senderHardware;
    std::array<std::uint8_t, 4> senderProtocol;
    std::array<std::uint8_t, kEthernetAddressLength> targetHardware;
    std::array<std::uint8_t, 4> targetProtocol;
} __attribute__((packed));
static_assert(sizeof(ArpPacket) == 28);

class PacketSocket {
public:
    explicit PacketSocket(int interfaceIndex) : m_fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP))) {
        if (m_fd < 0) {
            throw NetlinkError("Opening the ARP socket", errno);
        }
        sockaddr_ll local{};
        local.sll_family = AF_PACKET;
        local.sll_protocol = htons(ETH_P_ARP);
        local.sll_ifindex = interfaceIndex;
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            const int error = errno;
            ::close(m_fd);
            throw NetlinkError("Binding the ARP socket", error);
        }
    }
    PacketSocket(const PacketSocket&) = delete;
    PacketSocket& operator=(const PacketSocket&) = delete;
    ~PacketSocket() { ::close(m_fd); }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

std::array<std::uint8_t, 4> wireAddress(std::uint32_t address) {
    const std::uint32_t networkOrder = htonl(address);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &networkOrder, bytes.size());
    return bytes;
}

class Prober {
public:
    Prober(int interfaceIndex, const QByteArray& hardwareAddress, std::uint32_t address)
        : m_socket(interfaceIndex), m_index(interfaceIndex), m_address(wireAddress(address)) {
        if (hardwareAddress.size() != static_cast<qsizetype>(kEthernetAddressLength)) {
            throw NetlinkError("Probing the address", EINVAL);
        }
        std::memcpy(m_ownHardware.data(), hardwareAddress.constData(), kEthernetAddressLength);
    }

    void sendProbe() {
        ArpPacket probe{};
        probe.hardwareType = htons(ARPHRD_ETHER);
        probe.protocolType = htons(ETH_P_IP);
        probe.hardwareLength = kEthernetAddressLength;
        probe.protocolLength = 4;
        probe.operation = htons(ARPOP_REQUEST);
        probe.senderHardware = m_ownHardware;
        probe.targetProtocol = m_address; // sender and target hardware stay zero: a probe
        sockaddr_ll destination{};
        destination.sll_family = AF_PACKET;
        destination.sll_protocol = htons(ETH_P_ARP);
        destination.sll_ifindex = m_index;
        destination.sll_halen = kEthernetAddressLength;
        std::memset(destination.sll_addr, 0xFF, kEthernetAddressLength);
        const ssize_t sent = ::sendto(m_socket.fd(), &probe, sizeof probe, 0,
                                      reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
        if (sent != static_cast<ssize_t>(sizeof probe)) {
            throw NetlinkError("Sending an ARP probe", sent < 0 ? errno : EIO);
        }
    }

    /// Listens until `until`; true as soon as a conflicting packet arrives. A thread held off past
    /// `until` still reads what arrived by then: an answer that came in time counts.
    bool heardConflictBefore(ProbeClock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - ProbeClock::now());
            if (left.count() <= 0) {
                return conflictQueued();
            }
            pollfd waiting{m_socket.fd(), POLLIN, 0};
            const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno != EINTR) {
                throw NetlinkError("Waiting for ARP answers", errno);
            }
            if (ready > 0 && readConflict()) {
                return true;
            }
        }
    }

private:
    /// Whether a conflicting packet waits in the socket, read without waiting; at most as many
    /// packets as its receive buffer holds, so a flood cannot hold the probe's end off.
    bool conflictQueued() {
        for (int read = 0; read < kQueuedPacketsRead; ++read) {
            pollfd waiting{m_socket.fd(), POLLIN, 0};
            if (::poll(&waiting, 1, 0) <= 0) {
                return false;
            }
            if (readConflict()) {
                return true;
            }
        }
        return false;
    }

    /// Reads one packet: true when it is another machine's ARP for our address.
    bool readConflict() {
        ArpPacket packet{};
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(m_socket.fd(), &packet, sizeof packet, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return false;
            }
            throw NetlinkError("Reading ARP answers", errno);
        }
        if (got < static_cast<ssize_t>(sizeof packet) || from.sll_pkttype == PACKET_OUTGOING ||
            packet.hardwareType != htons(ARPHRD_ETHER) || packet.protocolType != htons(ETH_P_IP) ||
            packet.hardwareLength != kEthernetAddressLength || packet.protocolLength != 4 ||
            packet.senderHardware == m_ownHardware) {
            return false;
        }
        const bool holder = packet.senderProtocol == m_address;
        const bool otherProbe = packet.operation == htons(ARPOP_REQUEST) &&
                                packet.senderProtocol == std::array<std::uint8_t, 4>{} &&
                                packet.targetProtocol == m_address;
        return holder || otherProbe;
    }

    PacketSocket m_socket;
    int m_index;
    std::array<std::uint8_t, 4> m_address;
    std::array<std::uint8_t, kEthernetAddressLength> m_ownHardware{};
};

} // namespace

ArpProbeResult probeIPv4Address(int interfaceIndex, const QByteArray& hardwareAddress, std::uint32_t address,
                                const ArpProbeTiming& timing) {
    Prober prober(interfaceIndex, hardwareAddress, address);
    std::mt19937 random{std::random_device{}()};
    const auto between = [&random](std::chrono::milliseconds low, std::chrono::milliseconds high) {
        std::uniform_int_distribution<std::chrono::milliseconds::rep> pick(low.count(), std::max(low, high).count());
        return std::chrono::milliseconds(pick(random));
    };
    // Listening already during the start delay catches a machine that announces the address.
    if (prober.heardConflictBefore(ProbeClock::now() + between(std::chrono::milliseconds(0), timing.startWait))) {
        return ArpProbeResult::inUse;
    }
    for (int probe = 0; probe < timing.probeCount; ++probe) {
        prober.sendProbe();
        const bool last = probe + 1 == timing.probeCount;
        const auto wait = last ? timing.finalWait : between(timing.gapMin, timing.gapMax);
        if (prober.heardConflictBefore(ProbeClock::now() + wait)) {
            return ArpProbeResult::inUse;
        }
    }
    return ArpProbeResult::free;
}

} // namespace kelvara
