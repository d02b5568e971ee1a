#include "host/vehicle_network_mode.h"

#include "core/text.h"
#include "host/termination_signals.h"
#include "platform/adapter_identity.h"
#include "platform/ipv4_text.h"

#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cctype>

namespace kelvara {
namespace {

constexpr std::size_t kPreparationArgumentCount = 5;
constexpr std::string_view kDiscoverWord = "discover";

int resultCode(VehicleNetworkResult result) {
    return static_cast<int>(result);
}

std::optional<int> parsePrefix(std::string_view text) {
    if (text.empty() || text.size() > 2 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    const int value = text.size() == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
    return value >= 1 && value <= 30 ? std::optional<int>(value) : std::nullopt;
}

bool followsAddressRules(const VehicleNetworkRequest& request) {
    const std::uint32_t mask = *ipv4PrefixMask(request.prefix);
    if (!isPrivateOrLinkLocalIPv4(request.local) || !isIPv4HostAddress(request.local, mask)) {
        return false;
    }
    if (!request.vehicle) {
        return true;
    }
    const std::uint32_t vehicle = *request.vehicle;
    return isPrivateOrLinkLocalIPv4(vehicle) && vehicle != request.local &&
           (vehicle & mask) == (request.local & mask) && isIPv4HostAddress(vehicle, mask);
}

/// How far an address on the adapter has got: the kernel marks IPv4 addresses tentative or
/// failed only when a program asked it to check them; otherwise they are usable at once.
enum class AddressState {
    tentative,
    preferred,
    duplicate
};

AddressState stateOf(const NetlinkIPv4Address& address) {
    if ((address.flags & IFA_F_DADFAILED) != 0) {
        return AddressState::duplicate;
    }
    return (address.flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED)) != 0 ? AddressState::tentative
                                                                       : AddressState::preferred;
}

bool onAdapterOnly(const std::vector<NetlinkNextHop>& hops, int index) {
    return !hops.empty() && std::all_of(hops.begin(), hops.end(), [index](const NetlinkNextHop& hop) {
        return hop.index == index && hop.onLink;
    });
}

/// One run of the mode against the adapter of the request.
class Preparation {
public:
    Preparation(const VehicleNetworkRequest& request, const VehicleNetworkModeOptions& options)
        : m_request(request), m_options(options), m_mask(*ipv4PrefixMask(request.prefix)) {}

    int run(bool check) {
        const std::optional<NetlinkLink> adapter = findAdapter();
        if (!adapter) {
            return resultCode(VehicleNetworkResult::adapterNotFound);
        }
        if (!adapter->operationalUp || adapter->arpType != ARPHRD_ETHER || !m_options.isPhysicalAdapter(*adapter)) {
            return resultCode(VehicleNetworkResult::notPhysicalEthernet);
        }
        m_index = adapter->index;
        if (hasDefaultRoute()) {
            return resultCode(VehicleNetworkResult::defaultRoute);
        }
        const auto [present, conflict] = findLocalAddress();
        if (conflict) {
            return resultCode(VehicleNetworkResult::addressInUse);
        }
        if (check) {
            return resultCode(VehicleNetworkResult::prepared);
        }
        if (present) {
            return routed() ? resultCode(VehicleNetworkResult::prepared)
                            : resultCode(VehicleNetworkResult::noVehicleRoute);
        }
        // Linux does not check an IPv4 address before it uses it, so ask the link first.
        if (probeIPv4Address(m_index, adapter->address, m_request.local, m_options.probeTiming) ==
            ArpProbeResult::inUse) {
            return resultCode(VehicleNetworkResult::duplicateAddress);
        }
        // From here on the run holds an address that it must take back however it ends.
        const TerminationSignals termination;
        if (termination.failure() != 0) {
            return kSystemFailureBase + termination.failure();
        }
        // The broadcast address makes the subnet's broadcast reachable, which discovery sends to.
        m_netlink.addIPv4Address(m_index, plannedAddress(), m_request.local | ~m_mask);
        return awaitReadyAddress(termination);
    }

private:
    std::optional<NetlinkLink> findAdapter() {
        std::vector<NetlinkLink> links;
        try {
            links = m_netlink.links();
        } catch (const NetlinkError&) {
            return std::nullopt;
        }
        const std::string wanted = toUpperAscii(m_request.adapterGuid);
        std::vector<const NetlinkLink*> byAddressAlone;
        for (const NetlinkLink& link : links) {
            const auto permanent = readPermanentHardwareAddress(link.name);
            if (adapterHardwareId(permanent.value_or(QByteArray()), link.address, link.name) == wanted) {
                return link;
            }
            if (!permanent && addressHardwareId(link.address) == wanted) {
                byAddressAlone.push_back(&link);
            }
        }
        // Links that share an address (benches side by side) cannot be told apart: take none.
        return byAddressAlone.size() == 1 ? std::optional(*byAddressAlone.front()) : std::nullopt;
    }

    bool hasDefaultRoute() {
        const auto routes = m_netlink.ipv4Routes();
        return std::any_of(routes.begin(), routes.end(), [this](const NetlinkIPv4Route& route) {
            return route.prefix == 0 && std::any_of(route.nextHops.begin(), route.nextHops.end(),
                                                    [this](const NetlinkNextHop& hop) { return hop.index == m_index; });
        });
    }

    struct LocalAddress {
        bool present{false};
        bool conflict{false};
    };

    /// Present: on this adapter with the planned prefix and usable; any other holder of the
    /// address is a conflict.
    LocalAddress findLocalAddress() {
        LocalAddress result;
        for (const NetlinkIPv4Address& address : m_netlink.ipv4Addresses()) {
            if (address.local != m_request.local) {
                continue;
            }
            if (isPlanned(address) && stateOf(address) == AddressState::preferred) {
                result.present = true;
            } else {
                result.conflict = true;
            }
        }
        return result;
    }

    /// The address this run adds to the adapter and takes back.
    IPv4InterfaceAddress plannedAddress() const { return {.local = m_request.local, .prefix = m_request.prefix}; }

    bool isPlanned(const NetlinkIPv4Address& address) const {
        return address.index == m_index && address.local == m_request.local && address.prefix == m_request.prefix;
    }

    /// The state of the added address; none when it cannot be read or is gone.
    std::optional<AddressState> readBack() {
        try {
            for (const NetlinkIPv4Address& address : m_netlink.ipv4Addresses()) {
                if (isPlanned(address)) {
                    return stateOf(address);
                }
            }
        } catch (const NetlinkError&) {}
        return std::nullopt;
    }

    bool routed() { return hasVehicleRoute(m_netlink, m_request, m_index); }

    /// A termination signal cuts the wait short: the address is removed, and the run gives 67,
    /// whatever was read so far, because the address did not become ready within its wait.
    int awaitReadyAddress(const TerminationSignals& termination) {
        AddressState last = AddressState::tentative;
        bool terminated = false;
        for (int poll = 0; poll < m_options.pollCount; ++poll) {
            terminated = termination.sleepUnlessSignalled(m_options.pollInterval);
            if (terminated) {
                break;
            }
            const auto state = readBack();
            if (!state) {
                break;
            }
            last = *state;
            if (last == AddressState::preferred && routed()) {
                return resultCode(VehicleNetworkResult::prepared);
            }
            if (last == AddressState::duplicate) {
                break;
            }
        }
        m_netlink.deleteIPv4Address(m_index, plannedAddress());
        if (terminated) {
            return resultCode(VehicleNetworkResult::notReady);
        }
        switch (last) {
        case AddressState::duplicate:
            return resultCode(VehicleNetworkResult::duplicateAddress);
        case AddressState::preferred:
            return resultCode(VehicleNetworkResult::noVehicleRoute);
        case AddressState::tentative:
            break;
        }
        return resultCode(VehicleNetworkResult::notReady);
    }

    const VehicleNetworkRequest& m_request;
    const VehicleNetworkModeOptions& m_options;
    std::uint32_t m_mask;
    RouteNetlink m_netlink;
    int m_index{0};
};

} // namespace

std::optional<VehicleNetworkRequest> parseVehicleNetworkArguments(const std::vector<std::string>& arguments) {
    if (arguments.size() != kPreparationArgumentCount || !isBracedGuid(arguments[1])) {
        return std::nullopt;
    }
    VehicleNetworkRequest request;
    request.adapterGuid = arguments[1];
    const bool discover = arguments[4] == kDiscoverWord;
    const auto local = parseIPv4(arguments[2]);
    if (!local) {
        return std::nullopt;
    }
    request.local = *local;
    if (!discover) {
        request.vehicle = parseIPv4(arguments[4]);
        if (!request.vehicle) {
            return std::nullopt;
        }
    }
    const auto prefix = parsePrefix(arguments[3]);
    if (!prefix) {
        return std::nullopt;
    }
    request.prefix = *prefix;
    return followsAddressRules(request) ? std::optional(request) : std::nullopt;
}

bool hasVehicleRoute(RouteNetlink& netlink, const VehicleNetworkRequest& request, int index) {
    try {
        if (request.vehicle) {
            const NetlinkIPv4Route route = netlink.ipv4RouteMatch(request.local, *request.vehicle);
            return route.prefix > 0 && onAdapterOnly(route.nextHops, index);
        }
        const std::uint32_t network = request.local & *ipv4PrefixMask(request.prefix);
        const auto routes = netlink.ipv4Routes();
        return std::any_of(routes.begin(), routes.end(), [&](const NetlinkIPv4Route& route) {
            return route.type == RTN_UNICAST && route.destination == network && route.prefix == request.prefix &&
                   std::any_of(route.nextHops.begin(), route.nextHops.end(),
                               [index](const NetlinkNextHop& hop) { return hop.index == index && hop.onLink; });
        });
    } catch (const NetlinkError&) {
        return false;
    }
}

int prepareVehicleNetwork(const std::vector<std::string>& arguments, bool check) {
    return prepareVehicleNetwork(arguments, check, VehicleNetworkModeOptions{});
}

int prepareVehicleNetwork(const std::vector<std::string>& arguments, bool check,
                          const VehicleNetworkModeOptions& options) {
    const auto request = parseVehicleNetworkArguments(arguments);
    if (!request) {
        return resultCode(VehicleNetworkResult::badArguments);
    }
    try {
        Preparation preparation(*request, options);
        return preparation.run(check);
    } catch (const NetlinkError& error) {
        return kSystemFailureBase + error.number();
    }
}

int runVehicleNetworkMode(const std::vector<std::string>& arguments, std::ostream& out) {
    return runVehicleNetworkMode(arguments, out, VehicleNetworkModeOptions{});
}

int runVehicleNetworkMode(const std::vector<std::string>& arguments, std::ostream& out,
                          const VehicleNetworkModeOptions& options) {
    const bool check = !arguments.empty() && arguments.front() == kCheckVehicleNetworkSwitch;
    const bool selected = check || (!arguments.empty() && arguments.front() == kPrepareVehicleNetworkSwitch);
    const int result = selected ? prepareVehicleNetwork(arguments, check, options)
                                : resultCode(VehicleNetworkResult::badArguments);
    return reportElevatedResult(out, result);
}

} // namespace kelvara
