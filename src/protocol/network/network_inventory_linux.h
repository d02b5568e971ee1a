#pragma once

#include "core/deployment_settings.h"
#include "core/json.h"
#include "protocol/network/network_inventory.h"
#include "platform/adapter_facts.h"
#include "platform/adapter_identity.h"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace kelvara {

/// The IPv4 addresses of one interface by name: (address, dotted mask) pairs.
struct InterfaceAddresses {
    std::string name{};
    std::vector<std::pair<std::string, std::string>> ipv4{};
};

using AddressLister = std::function<std::vector<InterfaceAddresses>()>;

/// Every interface's IPv4 addresses and masks as the system reports them.
std::vector<InterfaceAddresses> listSystemIPv4Addresses();

/// Where the Linux inventory reads from; the defaults read this computer.
struct LinuxInventoryOptions {
    std::filesystem::path root{"/"}; ///< holds sys/ and proc/
    AddressLister addresses = listSystemIPv4Addresses;
    PermanentAddressReader permanentAddress = readPermanentHardwareAddress;
    /// The interface of a simulated vehicle (a veth toward a network namespace): listed as a
    /// physical Ethernet adapter, its identifier made from its current address alone
    /// (addressHardwareId, by which the network-preparation mode finds it too) so that it stays
    /// the same across runs that give the link the same address. Empty: none.
    std::string simulatedVehicleAdapter{};

    /// This computer, with the simulated vehicle adapter the deployment names, if any.
    static LinuxInventoryOptions forDeployment(const DeploymentSettings& deployment);
};

/// The inventory items for every IPv4 interface, in the shape the inventory parser reads:
/// name, index, hardwareId, description, mac, status, ifType, medium, physical, virtual,
/// addresses, subnetMasks, dhcpEnabled, gateways. Facts the kernel does not give (DHCP) are null.
Json linuxInventoryItems(const LinuxInventoryOptions& options, std::stop_token stop = {});

/// A NetworkInventory source that collects the items on a thread of its own: reading sysfs can
/// block inside a driver, and a listing that hangs must not hold up the program or later
/// listings. Asked to stop, the thread gives up at its next step.
NetworkInventory::Source linuxInventorySource(LinuxInventoryOptions options = {});

} // namespace kelvara
