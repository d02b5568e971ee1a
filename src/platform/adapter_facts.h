#pragma once

#include <QByteArray>

#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kelvara {

/// Where the kernel placed an adapter's device: on a bus (a network card, a USB adapter), among
/// the software devices it or a program created, or neither as far as can be read.
enum class AdapterOrigin {
    physical,
    software,
    unknown
};

/// What the kernel tells about one network interface through sysfs and /proc. A fact that cannot
/// be read (no rights, the interface went away meanwhile) stays at its empty value.
struct AdapterFacts {
    std::string name{};
    int index{0};
    int hardwareType{0};                     ///< ARPHRD_* number ("type"), 0 when unreadable
    QByteArray address{};                    ///< current hardware address; empty when none
    std::optional<std::string> hardwareId{}; ///< adapterHardwareId of the permanent and current address
    std::string operState{};                 ///< "up", "down", "dormant", "unknown", ... ("" when unreadable)
    std::optional<bool> carrier{};           ///< none while the interface is down or unreadable
    bool wireless{false};                    ///< an 802.11 interface (wireless extensions or a phy)
    std::string deviceType{};                ///< DEVTYPE of the interface ("bluetooth", "bridge", "wlan", ...)
    std::string driver{};                    ///< the device's driver ("e1000e", "r8152"); "" when none
    AdapterOrigin origin{AdapterOrigin::unknown};
    bool supportsIPv4{false};            ///< the interface has an IPv4 configuration
    std::vector<std::string> gateways{}; ///< IPv4 default gateways, dotted, in routing-table order
};

/// Reads the permanent address of an interface by name (readPermanentHardwareAddress on a running
/// system); tests substitute their own.
using PermanentAddressReader = std::function<std::optional<QByteArray>(const std::string& interfaceName)>;

/// Every interface under `root`/sys/class/net, ordered by index, with its default gateways from
/// `root`/proc/net/route. `root` is "/" on a running system; tests point it at a fake tree.
/// Throws FileSystemError when the interface folder cannot be listed, and StateError when `stop`
/// is requested before the reading is done.
std::vector<AdapterFacts> readAdapterFacts(const std::filesystem::path& root, const PermanentAddressReader& permanent,
                                           std::stop_token stop = {});

/// The facts of one interface by name under `root` (without its gateways); none when it does not
/// exist or has gone away meanwhile.
std::optional<AdapterFacts> readInterfaceFacts(const std::filesystem::path& root, const std::string& name,
                                               const PermanentAddressReader& permanent);

/// The IPv4 default gateways per interface in the /proc/net/route format; malformed lines are
/// skipped.
std::map<std::string, std::vector<std::string>> parseRouteGateways(std::istream& routes);

} // namespace kelvara
