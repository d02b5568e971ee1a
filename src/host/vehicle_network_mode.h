#pragma once

#include "host/elevated_result.h"
#include "platform/netlink/arp_probe.h"
#include "platform/netlink/physical_link.h"
#include "platform/netlink/route_netlink.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The switches that select the mode; the second only checks and changes nothing.
inline constexpr std::string_view kPrepareVehicleNetworkSwitch = "--prepare-vehicle-network";
inline constexpr std::string_view kCheckVehicleNetworkSwitch = "--check-vehicle-network";

/// Whether a program's arguments (without its name) ask for the network-preparation mode.
inline bool isVehicleNetworkMode(const std::vector<std::string>& arguments) {
    return !arguments.empty() &&
           (arguments.front() == kPrepareVehicleNetworkSwitch || arguments.front() == kCheckVehicleNetworkSwitch);
}

/// The result codes of the mode; a failed system call N gives kSystemFailureBase + N instead.
enum class VehicleNetworkResult : int {
    prepared = 0, ///< or, in check mode, every check passed
    badArguments = 60,
    adapterNotFound = 61,
    notPhysicalEthernet = 62, ///< not an up, physical, wired Ethernet adapter
    defaultRoute = 63,
    addressInUse = 64,     ///< on another adapter, with another prefix or not usable
    duplicateAddress = 66, ///< another machine answered for the address
    notReady = 67,
    noVehicleRoute = 68,
};

/// The mode's command line once checked.
struct VehicleNetworkRequest {
    std::string adapterGuid{};
    std::uint32_t local{0}; ///< host order
    int prefix{0};
    std::optional<std::uint32_t> vehicle{}; ///< none for "discover"
};

/// The five arguments (switch, braced adapter GUID, local IPv4, prefix of one or two digits in
/// 1..30, vehicle IPv4 or exactly "discover") under the address rules: private or link-local
/// addresses whose host parts are neither all zeros nor all ones, and a vehicle address that
/// differs from the local one in the same network. None when any rule fails.
std::optional<VehicleNetworkRequest> parseVehicleNetworkArguments(const std::vector<std::string>& arguments);

/// What the mode may be given besides its arguments. The shipped program always runs with the
/// defaults; tests replace the physical-adapter test, because their links are virtual, and the
/// waits.
struct VehicleNetworkModeOptions {
    std::function<bool(const NetlinkLink&)> isPhysicalAdapter = isPhysicalWiredLink;
    ArpProbeTiming probeTiming{};
    std::chrono::milliseconds pollInterval{200};
    int pollCount{75};
};

/// Checks the request against the adapter found by its GUID and, unless `check`, adds the local
/// address to it and waits until the vehicle is reachable on-link through it. Returns a
/// VehicleNetworkResult or kSystemFailureBase + errno. An address added by a run that fails is
/// removed again, also when SIGTERM, SIGINT or SIGHUP ends the wait (then 67, not ready within
/// the wait); check mode changes nothing.
int prepareVehicleNetwork(const std::vector<std::string>& arguments, bool check);
int prepareVehicleNetwork(const std::vector<std::string>& arguments, bool check,
                          const VehicleNetworkModeOptions& options);

/// True when traffic to the vehicle leaves on-link through the adapter `index`: in discover
/// mode, a route of the local network with the request's prefix; otherwise the table entry that
/// carries local-to-vehicle traffic. A failed lookup counts as false.
bool hasVehicleRoute(RouteNetlink& netlink, const VehicleNetworkRequest& request, int index);

/// The mode as a program runs it: `arguments` are the command line after the program name
/// (the first must be one of the switches, else 60). Writes the result code as the last line
/// to `out`, because exit statuses have only eight bits, and returns min(code, 255).
int runVehicleNetworkMode(const std::vector<std::string>& arguments, std::ostream& out);
int runVehicleNetworkMode(const std::vector<std::string>& arguments, std::ostream& out,
                          const VehicleNetworkModeOptions& options);

} // namespace kelvara
