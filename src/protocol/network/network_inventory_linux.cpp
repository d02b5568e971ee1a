#include "protocol/network/network_inventory_linux.h"

#include "core/error.h"
#include "core/hex.h"

#include <QFuture>
#include <QNetworkInterface>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <linux/if_arp.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <thread>

namespace kelvara {
namespace {

// Interface type numbers of the item shape (the IANA ifType values).
constexpr int kTypeOther = 1;
constexpr int kTypeEthernet = 6;
constexpr int kTypePpp = 23;
constexpr int kTypeSoftwareLoopback = 24;
constexpr int kTypeIeee80211 = 71;
constexpr int kTypeTunnel = 131;
constexpr int kMediumUnspecified = 0;
constexpr int kMediumBluetooth = 10;

int interfaceType(const AdapterFacts& facts) {
    switch (facts.hardwareType) {
    case ARPHRD_ETHER:
        // Wi-Fi adapters present themselves as Ethernet; only the phy tells them apart.
        return facts.wireless ? kTypeIeee80211 : kTypeEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return kTypeIeee80211;
    case ARPHRD_LOOPBACK:
        return kTypeSoftwareLoopback;
    case ARPHRD_PPP:
        return kTypePpp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE: // tun devices and WireGuard
        return kTypeTunnel;
    default:
        return kTypeOther;
    }
}

/// The operational status under the names the item shape uses. Some drivers and all software
/// interfaces report "unknown"; their carrier says whether the link is there.
std::string status(const AdapterFacts& facts) {
    static const std::map<std::string, std::string> kNames = {
        {"up", "Up"},
        {"down", "Down"},
        {"dormant", "Dormant"},
        {"testing", "Testing"},
        {"lowerlayerdown", "LowerLayerDown"},
        {"notpresent", "NotPresent"},
    };
    if (const auto found = kNames.find(facts.operState); found != kNames.end()) {
        return found->second;
    }
    if (facts.operState.empty() || facts.operState == "unknown") {
        if (facts.carrier) {
            return *facts.carrier ? "Up" : "Down";
        }
    }
    return "Unknown";
}

Json optionalText(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json item(const AdapterFacts& facts, const InterfaceAddresses* addresses) {
    Json list = Json::array();
    Json masks = Json::object();
    if (addresses) {
        for (const auto& [address, mask] : addresses->ipv4) {
            if (!masks.contains(address)) {
                list.push_back(address);
                masks[address] = mask;
            }
        }
    }
    const bool known = facts.origin != AdapterOrigin::unknown;
    Json json = Json::object();
    json["name"] = facts.name;
    json["index"] = facts.index;
    json["hardwareId"] = facts.hardwareId ? Json(*facts.hardwareId) : Json(nullptr);
    json["description"] = optionalText(!facts.driver.empty() ? facts.driver : facts.deviceType);
    json["mac"] = isUnsetHardwareAddress(facts.address) ? std::string() : hexBytes(facts.address, {}, HexCase::upper);
    json["status"] = status(facts);
    json["ifType"] = interfaceType(facts);
    json["medium"] = facts.deviceType == "bluetooth" ? kMediumBluetooth : kMediumUnspecified;
    json["physical"] = known ? Json(facts.origin == AdapterOrigin::physical) : Json(nullptr);
    json["virtual"] = known ? Json(facts.origin == AdapterOrigin::software) : Json(nullptr);
    json["addresses"] = std::move(list);
    json["subnetMasks"] = std::move(masks);
    json["dhcpEnabled"] = nullptr; // the kernel does not know who configured an address
    json["gateways"] = facts.gateways;
    return json;
}

/// The simulated vehicle's link as a workshop's cable would be: a physical Ethernet adapter.
void presentAsVehicleAdapter(AdapterFacts& facts) {
    facts.origin = AdapterOrigin::physical;
    facts.hardwareType = ARPHRD_ETHER;
    facts.wireless = false;
    facts.hardwareId = addressHardwareId(facts.address);
    if (facts.driver.empty()) {
        facts.driver = "simulated vehicle link";
    }
}

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw StateError("The adapter inventory was stopped.");
    }
}

struct Collected {
    std::string text;
    std::exception_ptr failure;
};

[[nodiscard]] QCoro::Task<std::string> collectOnThread(LinuxInventoryOptions options, std::stop_token stop) {
    auto promise = std::make_shared<QPromise<Collected>>();
    const QFuture<Collected> future = promise->future();
    promise->start();
    // A thread of its own rather than a pool's: a read stuck in a driver must not keep the next
    // listing waiting for a free worker. The thread owns everything it touches.
    std::thread([promise, options = std::move(options), stop] {
        Collected collected;
        try {
            collected.text = dumpCompact(linuxInventoryItems(options, stop));
        } catch (...) {
            collected.failure = std::current_exception();
        }
        promise->addResult(std::move(collected));
        promise->finish();
    }).detach();
    const Collected collected = co_await future;
    if (collected.failure) {
        std::rethrow_exception(collected.failure);
    }
    co_return collected.text;
}

} // namespace

std::vector<InterfaceAddresses> listSystemIPv4Addresses() {
    std::vector<InterfaceAddresses> result;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        InterfaceAddresses entry{interface.name().toStdString(), {}};
        for (const QNetworkAddressEntry& address : interface.addressEntries()) {
            if (address.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                entry.ipv4.emplace_back(address.ip().toString().toStdString(),
                                        address.netmask().toString().toStdString());
            }
        }
        result.push_back(std::move(entry));
    }
    return result;
}

Json linuxInventoryItems(const LinuxInventoryOptions& options, std::stop_token stop) {
    std::vector<AdapterFacts> adapters = readAdapterFacts(options.root, options.permanentAddress, stop);
    throwIfStopped(stop);
    const std::vector<InterfaceAddresses> addresses = options.addresses ? options.addresses()
                                                                        : std::vector<InterfaceAddresses>();
    throwIfStopped(stop);
    Json items = Json::array();
    for (AdapterFacts& facts : adapters) {
        if (!facts.supportsIPv4) {
            continue;
        }
        if (!options.simulatedVehicleAdapter.empty() && facts.name == options.simulatedVehicleAdapter) {
            presentAsVehicleAdapter(facts);
        }
        const auto found = std::find_if(addresses.begin(), addresses.end(),
                                        [&](const InterfaceAddresses& entry) { return entry.name == facts.name; });
        items.push_back(item(facts, found != addresses.end() ? &*found : nullptr));
    }
    return items;
}

LinuxInventoryOptions LinuxInventoryOptions::forDeployment(const DeploymentSettings& deployment) {
    LinuxInventoryOptions options;
    const Json* adapter = deployment.find(DeploymentSettings::kSimulatedVehicleAdapterSetting);
    if (adapter && adapter->is_string()) {
        options.simulatedVehicleAdapter = adapter->get<std::string>();
    }
    return options;
}

NetworkInventory::Source linuxInventorySource(LinuxInventoryOptions options) {
    return [options = std::move(options)](std::stop_token stop) { return collectOnThread(options, std::move(stop)); };
}

} // namespace kelvara
