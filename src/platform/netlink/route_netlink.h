#pragma once

#include "core/error.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// A netlink or socket call that failed. `number` is the system's error number (errno), which
/// the network-preparation mode reports as 1000 + number.
/// "NetlinkException: <operation> failed: <system text> (error <number>)".
class NetlinkError : public Error {
public:
    NetlinkError(const std::string& operation, int number);
    int number() const { return m_number; }

private:
    int m_number;
};

/// One network interface as rtnetlink reports it.
struct NetlinkLink {
    int index{0};
    std::string name{};
    std::string kind{};        ///< the IFLA_LINKINFO kind ("veth", "bridge", ...); "" for a plain device
    unsigned arpType{0};       ///< ARPHRD_* (1 for Ethernet)
    bool operationalUp{false}; ///< IF_OPER_UP: the link carries traffic
    QByteArray address{};      ///< the current hardware address; empty when none
};

/// One IPv4 address of an interface.
struct NetlinkIPv4Address {
    int index{0};
    std::uint32_t local{0}; ///< host order
    int prefix{0};
    std::optional<std::uint32_t> broadcast{}; ///< host order; none when the address has none
    unsigned flags{0};                        ///< IFA_F_*
};

/// An IPv4 address with the prefix length it has on an interface.
struct IPv4InterfaceAddress {
    std::uint32_t local{0}; ///< host order
    int prefix{0};
};

/// Where a route sends its traffic: an interface, either on-link or through a gateway.
struct NetlinkNextHop {
    int index{0};
    bool onLink{false}; ///< no gateway: the destination is reached directly on the interface
};

/// One IPv4 route; a multipath route has several next hops.
struct NetlinkIPv4Route {
    std::uint32_t table{0};
    std::uint8_t type{0};         ///< RTN_* (1 for unicast)
    std::uint32_t destination{0}; ///< host order
    int prefix{0};
    std::vector<NetlinkNextHop> nextHops{};
};

/// One rtnetlink connection of the calling thread's network namespace, for reading links,
/// addresses and routes and for adding and removing IPv4 addresses. Every call either answers
/// or throws NetlinkError; each waits at most a few seconds for the kernel.
class RouteNetlink {
public:
    RouteNetlink();
    ~RouteNetlink();
    RouteNetlink(const RouteNetlink&) = delete;
    RouteNetlink& operator=(const RouteNetlink&) = delete;

    std::vector<NetlinkLink> links();
    std::vector<NetlinkIPv4Address> ipv4Addresses();
    /// The IPv4 routes of every table.
    std::vector<NetlinkIPv4Route> ipv4Routes();
    /// The routing-table entry (not a cached clone) that traffic from `source` to `destination`
    /// would take.
    NetlinkIPv4Route ipv4RouteMatch(std::uint32_t source, std::uint32_t destination);

    /// Adds a permanent address; fails when the interface already has it.
    void addIPv4Address(int index, IPv4InterfaceAddress address, std::uint32_t broadcast);
    /// Removes an address; false when the interface had no such address.
    bool deleteIPv4Address(int index, IPv4InterfaceAddress address);

    struct Connection;

private:
    std::unique_ptr<Connection> m_connection;
};

} // namespace kelvara
