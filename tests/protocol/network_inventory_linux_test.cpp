/*
 * Tests the Linux network inventory against a FakeNetworkTree laid out as a workshop laptop. The
 * checks cover two things: that linuxInventoryItems writes each interface in the shape
 * NetworkInventory::parseWindowsInventory reads, and that every parsed adapter gets the expected
 * kind, status, MAC, description and hardware identity. Workshop builds the tree and the options
 * whose callbacks supply addresses and permanent hardware addresses, and find looks parsed
 * adapters up by name. Further tests run listings through NetworkInventory, time out a listing
 * held up by a blocked callback on a ManualClock, mark a veth as the simulated vehicle link and
 * stop on a token. The last test lists this machine's real adapters and holds them to
 * /sys/class/net and Qt's interface list.
 */
#include "protocol/network/network_inventory_linux.h"

#include "core/error.h"
#include "core/posix_file.h"
#include "platform/adapter_identity.h"
#include "platform/fake_network_tree.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"

#include <QNetworkInterface>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <tuple>
#include <vector>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// The permanent address eth0 reports through permanentAddress, equal to its current MAC; the first
// test derives eth0's expected hardwareId from it.
const QByteArray kEthernetPermanent = QByteArray::fromHex("a0cec8123456");

/// A workshop laptop: on-board Ethernet with the vehicle cable, a USB Ethernet adapter, Wi-Fi,
/// a bridge, a VPN tunnel, loopback, a second card with no cable, Bluetooth networking, an
/// interface whose device cannot be told, and one without IPv4.
struct Workshop {
    FakeNetworkTree tree;
    // Points the inventory at the tree's root and answers addresses and permanent addresses
    // through callbacks, so no real adapter is read.
    LinuxInventoryOptions options;

    // Fields an add call leaves out keep the default member values of its argument's type; each
    // interface below is matched by name to an expected row in the second test.
    Workshop() {
        // Expected as loopback with an empty MAC and no hardware id, though it has an address of
        // its own.
        tree.add({.name = "lo",
                  .index = 1,
                  .type = 772,
                  .address = "00:00:00:00:00:00",
                  .operState = "unknown",
                  .placement = FakePlacement::software});
        // The vehicle cable: a PCI device with a driver, two IPv4 addresses and only a route with
        // flags 0001, so its gateways list stays empty.
        tree.add({.name = "eth0",
                  .index = 2,
                  .address = "a0:ce:c8:12:34:56",
                  .devicePath = "pci0000:00/0000:00:1f.6",
                  .driver = "e1000e"});
        // Lies under a USB path yet is expected as wired, like eth0, with its driver as
        // description and a hardware id.
        tree.add({.name = "enx00e04c680001",
                  .index = 3,
                  .address = "00:e0:4c:68:00:01",
                  .devicePath = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0",
                  .driver = "r8152"});
        tree.add({.name = "wlan0",
                  .index = 4,
                  .address = "3c:22:fb:00:00:04",
                  .devicePath = "pci0000:00/0000:00:14.3",
                  .driver = "iwlwifi",
                  .deviceType = "wlan",
                  .wireless = true});
        // A software bridge without driver: expected as virtual, described as bridge, and still
        // given a hardware id from its MAC.
        tree.add({.name = "br0",
                  .index = 5,
                  .address = "52:54:00:00:00:05",
                  .placement = FakePlacement::software,
                  .deviceType = "bridge"});
        // Has no address, so no MAC and no hardware id; its identity then comes from its index,
        // interface:6, and its default route gives gateway 10.8.0.1.
        tree.add({.name = "tun0",
                  .index = 6,
                  .type = 65534,
                  .address = "",
                  .operState = "unknown",
                  .placement = FakePlacement::software});
        // Down with an unknown carrier: expected Down and not connected, and with no addresses
        // because the addresses callback names none for it.
        tree.add({.name = "eth1",
                  .index = 7,
                  .address = "a0:ce:c8:00:00:07",
                  .operState = "down",
                  .carrier = std::nullopt,
                  .devicePath = "pci0000:00/0000:02:00.0",
                  .driver = "igb"});
        // Dormant under a bluetooth path: expected as bluetooth, status Dormant, not connected.
        tree.add({.name = "bnep0",
                  .index = 8,
                  .address = "5c:f3:70:00:00:08",
                  .operState = "dormant",
                  .devicePath = "pci0000:00/0000:00:14.0/usb1/1-10/1-10:1.0/bluetooth/hci0",
                  .deviceType = "bluetooth"});
        // With no placement the device cannot be told, so the kind is unknown and there is no
        // description, though it still gets a hardware id.
        tree.add({.name = "eth9", .index = 9, .address = "02:00:00:00:00:09", .placement = FakePlacement::unplaced});
        // Without IPv4 it is left out of the listing, which leaves nine of the ten interfaces.
        tree.add({.name = "ip6tnl0",
                  .index = 10,
                  .type = 769,
                  .address = "",
                  .operState = "down",
                  .placement = FakePlacement::software,
                  .ipv4 = false});
        // Arguments are interface, destination, gateway, flags as hex and mask.
        tree.addRoute("eth0", "169.254.0.0", "0.0.0.0", "0001", "255.255.0.0");
        tree.addRoute("wlan0", "0.0.0.0", "10.0.0.1", "0003", "0.0.0.0");
        tree.addRoute("tun0", "0.0.0.0", "10.8.0.1", "0003", "0.0.0.0");
        options.root = tree.root();
        // gone7 has no interface in the tree; no adapter is listed for it, since the listing holds
        // exactly nine names. eth0's two addresses come out in this order.
        options.addresses = [] {
            return std::vector<InterfaceAddresses>{
                {"lo", {{"127.0.0.1", "255.0.0.0"}}},
                {"eth0", {{"169.254.10.20", "255.255.0.0"}, {"192.168.1.5", "255.255.255.0"}}},
                {"enx00e04c680001", {{"169.254.1.2", "255.255.0.0"}}},
                {"wlan0", {{"10.0.0.5", "255.255.255.0"}}},
                {"tun0", {{"10.8.0.6", "255.255.255.255"}}},
                {"gone7", {{"10.9.9.9", "255.0.0.0"}}},
            };
        };
        // Only eth0 and the USB adapter report a permanent address; every other name gets nullopt.
        options.permanentAddress = [](const std::string& name) -> std::optional<QByteArray> {
            if (name == "eth0") {
                return kEthernetPermanent;
            }
            if (name == "enx00e04c680001") {
                return QByteArray::fromHex("00e04c680001");
            }
            return std::nullopt;
        };
    }
};

// Linear search by name; the pointer refers into adapters and is valid only while that container
// lives. nullptr when the name is absent, which is how ip6tnl0's absence is checked.
const DiagnosticNetworkInterface* find(const NetworkInventory::Interfaces& adapters, const std::string& name) {
    for (const auto& adapter : adapters) {
        if (adapter.name == name) {
            return &adapter;
        }
    }
    return nullptr;
}

} // namespace

// Item 1 is eth0, right after lo. The MAC comes out in upper case without colons, masks are keyed
// by address, and dhcpEnabled is null.
TEST(LinuxInventory, writesItemsInTheInventoryShape) {
    Workshop workshop;
    const Json items = linuxInventoryItems(workshop.options);
    ASSERT_TRUE(items.is_array());
    // The expected id is built from eth0's permanent address passed as both arguments, together
    // with its name.
    const std::string id = *adapterHardwareId(kEthernetPermanent, kEthernetPermanent, "eth0");
    EXPECT_EQ(dumpCompact(items.at(1)),
              R"({"name":"eth0","index":2,"hardwareId":")" + id +
                  R"(","description":"e1000e",)"
                  R"("mac":"A0CEC8123456","status":"Up","ifType":6,"medium":0,"physical":true,"virtual":false,)"
                  R"("addresses":["169.254.10.20","192.168.1.5"],)"
                  R"("subnetMasks":{"169.254.10.20":"255.255.0.0","192.168.1.5":"255.255.255.0"},)"
                  R"("dhcpEnabled":null,"gateways":[]})");
}

TEST(LinuxInventory, tellsTheVehicleLinkFromEveryOtherAdapter) {
    Workshop workshop;
    // Round-trips the items through compact JSON text and parseWindowsInventory, so each adapter
    // is checked in its parsed form.
    const auto adapters = NetworkInventory::parseWindowsInventory(dumpCompact(linuxInventoryItems(workshop.options)));

    struct Case {
        const char* name;
        const char* kind;
        const char* status;
        bool connected;
        const char* mac;
        std::optional<std::string> description;
        bool hasHardwareId;
    };
    const Case cases[] = {
        {"lo", "loopback", "Up", true, "", std::nullopt, false},
        {"eth0", "wired", "Up", true, "A0CEC8123456", "e1000e", true},
        {"enx00e04c680001", "wired", "Up", true, "00E04C680001", "r8152", true},
        {"wlan0", "wireless", "Up", true, "3C22FB000004", "iwlwifi", true},
        {"br0", "virtual", "Up", true, "525400000005", "bridge", true},
        {"tun0", "virtual", "Up", true, "", std::nullopt, false},
        {"eth1", "wired", "Down", false, "A0CEC8000007", "igb", true},
        {"bnep0", "bluetooth", "Dormant", false, "5CF370000008", "bluetooth", true},
        {"eth9", "unknown", "Up", true, "020000000009", std::nullopt, true},
    };
    // Nine rows for ten interfaces: only ip6tnl0 is missing.
    ASSERT_EQ(adapters.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* adapter = find(adapters, c.name);
        ASSERT_TRUE(adapter);
        EXPECT_EQ(adapterKindName(adapter->kind), c.kind);
        EXPECT_EQ(adapter->status, c.status);
        EXPECT_EQ(adapter->isConnected(), c.connected);
        EXPECT_EQ(adapter->macAddress, c.mac);
        EXPECT_EQ(adapter->description, c.description);
        EXPECT_EQ(adapter->hardwareId.has_value(), c.hasHardwareId);
        // No interface reports DHCP, so every adapter leaves it unknown.
        EXPECT_EQ(adapter->dhcpEnabled, std::nullopt);
    }
    EXPECT_EQ(find(adapters, "ip6tnl0"), nullptr);
    EXPECT_EQ(find(adapters, "tun0")->stableId(), "interface:6");
    EXPECT_EQ(find(adapters, "wlan0")->gateways, (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(find(adapters, "tun0")->gateways, (std::vector<std::string>{"10.8.0.1"}));
    EXPECT_TRUE(find(adapters, "eth1")->addresses.empty());
    EXPECT_EQ(find(adapters, "enx00e04c680001")->subnetMasks.at("169.254.1.2"), "255.255.0.0");
    // Two adapters never share an identity, even where software borrows an address.
    std::set<std::string> ids;
    // insert returns false for an identity already seen, which fails the check and names the
    // adapter.
    for (const auto& adapter : adapters) {
        EXPECT_TRUE(ids.insert(adapter.stableId()).second) << adapter.name;
    }
}

// A listing made through the inventory's own thread must equal the items read directly; a root
// without a tree must fail with the driver-information message.
TEST(LinuxInventory, listsThroughItsOwnThreadAndReportsAMissingTree) {
    Workshop workshop;
    NetworkInventory inventory(linuxInventorySource(workshop.options));
    const auto listed = runSync(inventory.list(), 5s);
    EXPECT_EQ(listed, NetworkInventory::parseWindowsInventory(dumpCompact(linuxInventoryItems(workshop.options))));

    TempDir empty;
    LinuxInventoryOptions nothing;
    nothing.root = empty.path();
    NetworkInventory broken(linuxInventorySource(nothing));
    EXPECT_THAT(runSyncError(broken.list(), 5s), StartsWith("Linux network inventory unavailable: FileSystemException: "
                                                            "Network driver information is unavailable"));
}

TEST(LinuxInventory, anAbandonedListingStopsAndHoldsNothingUp) {
    Workshop workshop;
    // The promise is shared so that the destructor below and the explicit release can both reach
    // it.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    struct ReleaseOnExit {
        std::shared_ptr<std::promise<void>> promise;
        // Releases the blocked callback even when an assertion ends the test early; future_error
        // is swallowed because the promise may already have been set further down.
        ~ReleaseOnExit() {
            try {
                promise->set_value();
            } catch (const std::future_error&) {}
        }
    } releaseOnExit{release};
    const auto addresses = workshop.options.addresses;
    // Keeps the original callback and calls it only after the release, so the listing blocks like
    // a driver that does not answer.
    workshop.options.addresses = [released, addresses] {
        released.wait(); // a driver that does not answer
        return addresses();
    };

    ManualClock clock;
    NetworkInventory inventory(linuxInventorySource(workshop.options), NetworkInventory::kListLimit, clock);
    auto hanging = inventory.list();
    // Waits until the listing's timeout is sleeping on the manual clock; advancing any earlier
    // would pass it by.
    ASSERT_TRUE(test::waitUntil([&] { return clock.sleepers() > 0; }));
    // Fifteen seconds reach the timeout, which shows in the error as 0:00:15.000000.
    clock.advance(15s);
    EXPECT_THAT(runSyncError(std::move(hanging)), HasSubstr("TimeoutException after 0:00:15.000000"));

    // Once the abandoned call is released, a new listing returns all nine adapters, so the stuck
    // call held nothing up for it.
    release->set_value();
    EXPECT_EQ(runSync(inventory.list(), 5s).size(), 9U);
}

TEST(LinuxInventory, theDeploymentsSimulatedVehicleLinkIsAWiredAdapterWhoseIdentifierFollowsItsAddress) {
    struct Run {
        const char* name;
        const char* address;
    };
    // Builds a tree of eth0 plus one software veth at index 40, reads it with options taken from
    // the given deployment settings, and returns the parsed veth.
    const auto listed = [](const Run& run, const Json& deployment) {
        FakeNetworkTree tree;
        tree.add({.name = "eth0", .index = 2, .address = "a0:ce:c8:12:34:56", .driver = "e1000e"});
        tree.add({.name = run.name,
                  .index = 40,
                  .address = run.address,
                  .placement = FakePlacement::software,
                  .driver = "veth"});
        LinuxInventoryOptions options = LinuxInventoryOptions::forDeployment(DeploymentSettings::fromJson(deployment));
        options.root = tree.root();
        options.addresses = {};
        const auto adapters = NetworkInventory::parseWindowsInventory(dumpCompact(linuxInventoryItems(options)));
        EXPECT_EQ(find(adapters, "eth0")->kind, DiagnosticAdapterKind::wired) << "other adapters stay as they are";
        return *find(adapters, run.name);
    };
    const Run first{"kvb1001", "02:4b:56:00:00:01"};
    // Without simulatedVehicleAdapter the veth is listed as virtual.
    EXPECT_EQ(listed(first, Json::object()).kind, DiagnosticAdapterKind::virtual_) << "without the setting a veth";

    // Names the run's veth as the simulated vehicle adapter.
    const auto simulated = [&](const Run& run) { return listed(run, Json{{"simulatedVehicleAdapter", run.name}}); };
    const DiagnosticNetworkInterface adapter = simulated(first);
    EXPECT_EQ(adapter.kind, DiagnosticAdapterKind::wired);
    EXPECT_TRUE(isBracedGuid(adapter.hardwareId.value_or("")));
    // Same MAC under a different name: same id. A different MAC under the same name: a different
    // id. The id follows the address.
    EXPECT_EQ(simulated({"kvb2002", "02:4b:56:00:00:01"}).hardwareId, adapter.hardwareId)
        << "a later run's link with the same address is the same adapter";
    EXPECT_NE(simulated({"kvb1001", "02:4b:56:00:00:02"}).hardwareId, adapter.hardwareId);
}

TEST(LinuxInventory, stopsWhenAsked) {
    Workshop workshop;
    std::stop_source stop;
    stop.request_stop();
    // The token is already stopped before the call, so listing throws StateError instead of
    // returning items.
    EXPECT_THROW((void)linuxInventoryItems(workshop.options, stop.get_token()), StateError);
}

namespace {

/// Tells whether this namespace's links or IPv4 addresses changed since it was made, by the
/// kernel's own notifications of those changes.
class LinkChangeWatch {
public:
    // A route netlink socket bound to the link and IPv4 address groups; watching stays false if
    // creating or binding the socket fails, and errno then tells why.
    LinkChangeWatch() : m_socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        m_watching = m_socket.get() >= 0 &&
                     ::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }

    bool watching() const { return m_watching; }

    /// Whether a notification arrived, or so many that the kernel dropped some.
    bool changed() const {
        char message[4096];
        // MSG_DONTWAIT returns at once. One message is enough to report a change; with none queued
        // recv fails with another errno and changed is false.
        const ssize_t received = ::recv(m_socket.get(), message, sizeof message, MSG_DONTWAIT);
        // ENOBUFS means the kernel dropped notifications, so a change is assumed.
        return received > 0 || (received < 0 && errno == ENOBUFS);
    }

private:
    // Owns the socket descriptor; m_watching records whether socket and bind both succeeded.
    kelvara::detail::FileDescriptor m_socket;
    bool m_watching = false;
};

/// What the system reports of its adapters: the names it has, and the IPv4 addresses with their
/// masks, by adapter.
struct SystemAdapters {
    std::set<std::string> present;
    std::vector<std::tuple<std::string, std::string, std::string>> addresses;
};

// Takes presence from /sys/class/net only for the listed names, but takes every IPv4 address Qt
// reports on any interface.
SystemAdapters systemAdapters(const std::vector<DiagnosticNetworkInterface>& listed) {
    SystemAdapters system;
    for (const auto& adapter : listed) {
        if (std::filesystem::exists("/sys/class/net/" + adapter.name)) {
            system.present.insert(adapter.name);
        }
    }
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                system.addresses.emplace_back(interface.name().toStdString(), entry.ip().toString().toStdString(),
                                              entry.netmask().toString().toStdString());
            }
        }
    }
    return system;
}

} // namespace

TEST(LinuxInventory, listsThisComputersAdapters) {
    // Tests beside this one add and remove adapters: a listing is held to what the system reports
    // only when no link or address changed from before it began until the system was asked.
    std::vector<DiagnosticNetworkInterface> adapters;
    SystemAdapters system;
    bool steady = false;
    // The watch is made before the listing starts, so changes during the listing or during the
    // system query both count; up to 50 tries.
    for (int attempt = 0; attempt < 50 && !steady; ++attempt) {
        const LinkChangeWatch watch;
        ASSERT_TRUE(watch.watching()) << std::strerror(errno);
        NetworkInventory inventory(linuxInventorySource());
        adapters = runSync(inventory.list(), 20s);
        system = systemAdapters(adapters);
        steady = !watch.changed();
    }
    ASSERT_TRUE(steady) << "the adapters changed during each of 50 listings";

    // Every listed name must exist in /sys/class/net, and lo must be listed as loopback.
    for (const auto& adapter : adapters) {
        SCOPED_TRACE(adapter.name);
        EXPECT_TRUE(system.present.contains(adapter.name));
        if (adapter.name == "lo") {
            EXPECT_EQ(adapter.kind, DiagnosticAdapterKind::loopback);
        }
    }
    // Every IPv4 address the system reports belongs to its listed adapter.
    for (const auto& [name, address, mask] : system.addresses) {
        // An address on an adapter the listing missed fails here; at throws if the listed adapter
        // lacks that address.
        const auto* adapter = find(adapters, name);
        ASSERT_TRUE(adapter) << name;
        EXPECT_EQ(adapter->subnetMasks.at(address), mask);
    }
}
