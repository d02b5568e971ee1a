#include "platform/netlink/route_netlink.h"

#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace kelvara {
namespace {

// The kernel answers rtnetlink requests at once; a reply that takes longer than this is lost.
constexpr int kReplySeconds = 5;
// A dump that races a change of the table is marked interrupted and read again.
constexpr int kDumpAttempts = 3;

template <typename T, void (*Release)(T*)>
struct Releaser {
    void operator()(T* object) const { Release(object); }
};
using CachePointer = std::unique_ptr<nl_cache, Releaser<nl_cache, nl_cache_free>>;
using AddressPointer = std::unique_ptr<nl_addr, Releaser<nl_addr, nl_addr_put>>;
using AddrObjectPointer = std::unique_ptr<rtnl_addr, Releaser<rtnl_addr, rtnl_addr_put>>;
using MessagePointer = std::unique_ptr<nl_msg, Releaser<nl_msg, nlmsg_free>>;
using RoutePointer = std::unique_ptr<rtnl_route, Releaser<rtnl_route, rtnl_route_put>>;

std::optional<std::uint32_t> ipv4Of(nl_addr* address) {
    if (address == nullptr || nl_addr_get_family(address) != AF_INET || nl_addr_get_len(address) != 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, nl_addr_get_binary_addr(address), sizeof value);
    return ntohl(value);
}

AddressPointer ipv4Address(IPv4InterfaceAddress value) {
    const std::uint32_t networkOrder = htonl(value.local);
    AddressPointer address(nl_addr_build(AF_INET, &networkOrder, sizeof networkOrder));
    if (!address) {
        throw NetlinkError("Building an address", ENOMEM);
    }
    nl_addr_set_prefixlen(address.get(), value.prefix);
    return address;
}

/// Walks the objects of a cache in order.
void forEach(nl_cache* cache, const std::function<void(nl_object*)>& visit) {
    for (nl_object* object = nl_cache_get_first(cache); object != nullptr; object = nl_cache_get_next(object)) {
        visit(object);
    }
}

NetlinkIPv4Route routeOf(rtnl_route* route) {
    NetlinkIPv4Route result;
    result.table = rtnl_route_get_table(route);
    result.type = rtnl_route_get_type(route);
    nl_addr* destination = rtnl_route_get_dst(route);
    result.destination = ipv4Of(destination).value_or(0);
    result.prefix = destination != nullptr ? static_cast<int>(nl_addr_get_prefixlen(destination)) : 0;
    const int count = rtnl_route_get_nnexthops(route);
    for (int i = 0; i < count; ++i) {
        rtnl_nexthop* hop = rtnl_route_nexthop_n(route, i);
        if (hop != nullptr) {
            const bool viaGateway = rtnl_route_nh_get_gateway(hop) != nullptr || rtnl_route_nh_get_via(hop) != nullptr;
            result.nextHops.push_back({rtnl_route_nh_get_ifindex(hop), !viaGateway});
        }
    }
    return result;
}

} // namespace

NetlinkError::NetlinkError(const std::string& operation, int number)
    : Error("NetlinkException: " + operation + " failed: " + std::strerror(number) + " (error " +
            std::to_string(number) + ")"),
      m_number(number) {}

struct RouteNetlink::Connection {
    nl_sock* socket{nullptr};
    int kernelError{0}; ///< the errno of the kernel's last error reply
    std::function<void(nlmsghdr*)> onReply;

    ~Connection() {
        if (socket != nullptr) {
            nl_socket_free(socket);
        }
    }

    static int receiveError(sockaddr_nl*, nlmsgerr* error, void* self) {
        static_cast<Connection*>(self)->kernelError = -error->error;
        return NL_STOP;
    }

    static int receiveReply(nl_msg* message, void* self) {
        auto* connection = static_cast<Connection*>(self);
        if (connection->onReply) {
            connection->onReply(nlmsg_hdr(message));
        }
        return NL_OK;
    }

    /// The system error behind a failed libnl call: the kernel's own answer when it sent one,
    /// else what the socket call left in errno.
    int failureNumber() const {
        if (kernelError != 0) {
            return kernelError;
        }
        return errno != 0 ? errno : EIO;
    }

    /// Fills a cache by a dump, again when the kernel marked the dump interrupted by a change.
    template <typename Allocate>
    CachePointer dump(const char* operation, Allocate allocate) {
        int result = 0;
        for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
            kernelError = 0;
            errno = 0;
            nl_cache* cache = nullptr;
            result = allocate(&cache);
            if (result >= 0) {
                return CachePointer(cache);
            }
            if (result != -NLE_DUMP_INTR) {
                break;
            }
        }
        throw NetlinkError(operation, result == -NLE_DUMP_INTR ? EINTR : failureNumber());
    }

    /// Sends one request and waits for its acknowledgement, handing any reply to `reply`;
    /// returns the kernel's error number, 0 for success.
    int exchange(const char* operation, MessagePointer message, std::function<void(nlmsghdr*)> reply = {}) {
        kernelError = 0;
        errno = 0;
        onReply = std::move(reply);
        const int sent = nl_send_auto(socket, message.get());
        int result = sent < 0 ? sent : nl_wait_for_ack(socket);
        onReply = nullptr;
        if (result >= 0) {
            return 0;
        }
        if (kernelError != 0) {
            return kernelError;
        }
        throw NetlinkError(operation, failureNumber());
    }
};

RouteNetlink::RouteNetlink() : m_connection(std::make_unique<Connection>()) {
    m_connection->socket = nl_socket_alloc();
    if (m_connection->socket == nullptr) {
        throw NetlinkError("Opening rtnetlink", ENOMEM);
    }
    errno = 0;
    if (nl_connect(m_connection->socket, NETLINK_ROUTE) < 0) {
        throw NetlinkError("Opening rtnetlink", errno != 0 ? errno : EIO);
    }
    const timeval limit{kReplySeconds, 0};
    ::setsockopt(nl_socket_get_fd(m_connection->socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    nl_socket_modify_err_cb(m_connection->socket, NL_CB_CUSTOM, &Connection::receiveError, m_connection.get());
    nl_socket_modify_cb(m_connection->socket, NL_CB_VALID, NL_CB_CUSTOM, &Connection::receiveReply, m_connection.get());
}

RouteNetlink::~RouteNetlink() = default;

std::vector<NetlinkLink> RouteNetlink::links() {
    const CachePointer cache = m_connection->dump("Reading the network links", [this](nl_cache** out) {
        return rtnl_link_alloc_cache(m_connection->socket, AF_UNSPEC, out);
    });
    std::vector<NetlinkLink> result;
    forEach(cache.get(), [&](nl_object* object) {
        auto* link = reinterpret_cast<rtnl_link*>(object);
        NetlinkLink item;
        item.index = rtnl_link_get_ifindex(link);
        const char* name = rtnl_link_get_name(link);
        item.name = name != nullptr ? name : "";
        const char* kind = rtnl_link_get_type(link);
        item.kind = kind != nullptr ? kind : "";
        item.arpType = rtnl_link_get_arptype(link);
        item.operationalUp = rtnl_link_get_operstate(link) == IF_OPER_UP;
        if (nl_addr* address = rtnl_link_get_addr(link); address != nullptr) {
            item.address = QByteArray(static_cast<const char*>(nl_addr_get_binary_addr(address)),
                                      static_cast<qsizetype>(nl_addr_get_len(address)));
        }
        result.push_back(std::move(item));
    });
    return result;
}

std::vector<NetlinkIPv4Address> RouteNetlink::ipv4Addresses() {
    const CachePointer cache = m_connection->dump("Reading the IPv4 addresses", [this](nl_cache** out) {
        return rtnl_addr_alloc_cache(m_connection->socket, out);
    });
    std::vector<NetlinkIPv4Address> result;
    forEach(cache.get(), [&](nl_object* object) {
        auto* address = reinterpret_cast<rtnl_addr*>(object);
        const auto local = ipv4Of(rtnl_addr_get_local(address));
        if (rtnl_addr_get_family(address) != AF_INET || !local) {
            return;
        }
        result.push_back({rtnl_addr_get_ifindex(address), *local, rtnl_addr_get_prefixlen(address),
                          ipv4Of(rtnl_addr_get_broadcast(address)), rtnl_addr_get_flags(address)});
    });
    return result;
}

std::vector<NetlinkIPv4Route> RouteNetlink::ipv4Routes() {
    const CachePointer cache = m_connection->dump("Reading the IPv4 routes", [this](nl_cache** out) {
        return rtnl_route_alloc_cache(m_connection->socket, AF_INET, 0, out);
    });
    std::vector<NetlinkIPv4Route> result;
    forEach(cache.get(), [&](nl_object* object) {
        auto* route = reinterpret_cast<rtnl_route*>(object);
        if (rtnl_route_get_family(route) == AF_INET) {
            result.push_back(routeOf(route));
        }
    });
    return result;
}

NetlinkIPv4Route RouteNetlink::ipv4RouteMatch(std::uint32_t source, std::uint32_t destination) {
    constexpr const char* operation = "Looking up the IPv4 route";
    MessagePointer message(nlmsg_alloc_simple(RTM_GETROUTE, 0));
    rtmsg header{};
    header.rtm_family = AF_INET;
    header.rtm_dst_len = 32;
    header.rtm_src_len = 32;
    // Ask for the table entry itself: its prefix length and next hops, not a host route clone.
    header.rtm_flags = RTM_F_FIB_MATCH;
    if (!message || nlmsg_append(message.get(), &header, sizeof header, NLMSG_ALIGNTO) < 0 ||
        nla_put_u32(message.get(), RTA_DST, htonl(destination)) < 0 ||
        nla_put_u32(message.get(), RTA_SRC, htonl(source)) < 0) {
        throw NetlinkError(operation, ENOMEM);
    }
    std::optional<NetlinkIPv4Route> found;
    const int error = m_connection->exchange(operation, std::move(message), [&found](nlmsghdr* reply) {
        rtnl_route* parsed = nullptr;
        if (reply->nlmsg_type == RTM_NEWROUTE && rtnl_route_parse(reply, &parsed) >= 0) {
            const RoutePointer route(parsed);
            found = routeOf(route.get());
        }
    });
    if (error != 0) {
        throw NetlinkError(operation, error);
    }
    if (!found) {
        throw NetlinkError(operation, ENOENT);
    }
    return *found;
}

namespace {

AddrObjectPointer addressObject(int index, IPv4InterfaceAddress local) {
    AddrObjectPointer address(rtnl_addr_alloc());
    if (!address) {
        throw NetlinkError("Building an address", ENOMEM);
    }
    rtnl_addr_set_ifindex(address.get(), index);
    const AddressPointer localAddress = ipv4Address(local);
    rtnl_addr_set_local(address.get(), localAddress.get());
    rtnl_addr_set_prefixlen(address.get(), local.prefix);
    return address;
}

} // namespace

void RouteNetlink::addIPv4Address(int index, IPv4InterfaceAddress local, std::uint32_t broadcast) {
    constexpr const char* operation = "Adding the IPv4 address";
    const AddrObjectPointer address = addressObject(index, local);
    const AddressPointer broadcastAddress = ipv4Address({.local = broadcast, .prefix = 32});
    rtnl_addr_set_broadcast(address.get(), broadcastAddress.get());
    nl_msg* built = nullptr;
    if (rtnl_addr_build_add_request(address.get(), NLM_F_EXCL, &built) < 0) {
        throw NetlinkError(operation, ENOMEM);
    }
    if (const int error = m_connection->exchange(operation, MessagePointer(built)); error != 0) {
        throw NetlinkError(operation, error);
    }
}

bool RouteNetlink::deleteIPv4Address(int index, IPv4InterfaceAddress local) {
    constexpr const char* operation = "Removing the IPv4 address";
    const AddrObjectPointer address = addressObject(index, local);
    nl_msg* built = nullptr;
    if (rtnl_addr_build_delete_request(address.get(), 0, &built) < 0) {
        throw NetlinkError(operation, ENOMEM);
    }
    const int error = m_connection->exchange(operation, MessagePointer(built));
    // The kernel says "not available" for an IPv4 address the interface does not hold.
    if (error == EADDRNOTAVAIL || error == ENOENT) {
        return false;
    }
    if (error != 0) {
        throw NetlinkError(operation, error);
    }
    return true;
}

} // namespace kelvara
