#include "platform/adapter_facts.h"

#include "core/error.h"
#include "platform/adapter_identity.h"
#include "platform/fake_network_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <sstream>

using namespace kelvara;
using namespace kelvara::test;
using testing::HasSubstr;

namespace {

const AdapterFacts* find(const std::vector<AdapterFacts>& facts, const std::string& name) {
    for (const auto& f : facts) {
        if (f.name == name) {
            return &f;
        }
    }
    return nullptr;
}

std::map<std::string, std::vector<std::string>> gatewaysOf(const std::string& text) {
    std::istringstream routes(text);
    return parseRouteGateways(routes);
}

} // namespace

TEST(AdapterFacts, readsPlacementDriverLinkStateAndIdentity) {
    FakeNetworkTree tree;
    tree.add({.name = "eth0",
              .index = 3,
              .address = "02:fc:00:00:00:01",
              .devicePath = "pci0000:00/0000:00:1f.6",
              .driver = "e1000e"});
    tree.add({.name = "br0",
              .index = 2,
              .address = "52:54:00:aa:bb:cc",
              .operState = "unknown",
              .placement = FakePlacement::software,
              .deviceType = "bridge"});
    tree.add({.name = "odd0", .index = 9, .address = "52:54:00:00:00:09", .placement = FakePlacement::unplaced});
    tree.add({.name = "wlan0",
              .index = 5,
              .address = "02:00:00:00:00:05",
              .operState = "dormant",
              .devicePath = "pci0000:00/0000:00:14.3",
              .driver = "iwlwifi",
              .wireless = true});
    tree.add({.name = "eth1",
              .index = 4,
              .address = "02:00:00:00:00:04",
              .operState = "down",
              .carrier = std::nullopt,
              .devicePath = "pci0000:00/0000:02:00.0",
              .ipv4 = false});
    // A folder that lost its attributes: the interface went away while it was being read.
    std::filesystem::create_directories(tree.root() / "sys/class/net/gone0");
    tree.addRoute("eth0", "0.0.0.0", "192.168.1.1", "0003", "0.0.0.0");

    const QByteArray permanent = QByteArray::fromHex("a0cec8000001");
    const auto facts = readAdapterFacts(tree.root(), [&](const std::string& name) -> std::optional<QByteArray> {
        return name == "eth0" ? std::optional(permanent) : std::nullopt;
    });

    ASSERT_EQ(facts.size(), 5U);
    std::vector<int> indexes;
    for (const auto& f : facts) {
        indexes.push_back(f.index);
    }
    EXPECT_EQ(indexes, (std::vector<int>{2, 3, 4, 5, 9}));

    const auto* eth0 = find(facts, "eth0");
    ASSERT_TRUE(eth0);
    EXPECT_EQ(eth0->hardwareType, 1);
    EXPECT_EQ(eth0->address, QByteArray::fromHex("02fc00000001"));
    EXPECT_EQ(eth0->hardwareId, adapterHardwareId(permanent, eth0->address, "eth0"));
    EXPECT_EQ(eth0->origin, AdapterOrigin::physical);
    EXPECT_EQ(eth0->driver, "e1000e");
    EXPECT_EQ(eth0->operState, "up");
    EXPECT_EQ(eth0->carrier, true);
    EXPECT_FALSE(eth0->wireless);
    EXPECT_TRUE(eth0->supportsIPv4);
    EXPECT_EQ(eth0->gateways, (std::vector<std::string>{"192.168.1.1"}));

    const auto* br0 = find(facts, "br0");
    ASSERT_TRUE(br0);
    EXPECT_EQ(br0->origin, AdapterOrigin::software);
    EXPECT_EQ(br0->deviceType, "bridge");
    EXPECT_EQ(br0->driver, "");
    EXPECT_EQ(br0->hardwareId, adapterHardwareId({}, br0->address, "br0"));

    EXPECT_EQ(find(facts, "odd0")->origin, AdapterOrigin::unknown);
    EXPECT_TRUE(find(facts, "wlan0")->wireless);
    EXPECT_EQ(find(facts, "eth1")->carrier, std::nullopt);
    EXPECT_FALSE(find(facts, "eth1")->supportsIPv4);
    EXPECT_TRUE(find(facts, "eth1")->gateways.empty());
}

TEST(AdapterFacts, failsClearlyWithoutAnInterfaceFolderAndWhenStopped) {
    TempDir empty;
    try {
        (void)readAdapterFacts(empty.path(), {});
        FAIL() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Network driver information is unavailable"));
        EXPECT_THAT(e.path(), HasSubstr("sys/class/net"));
    }

    FakeNetworkTree tree;
    tree.add({.name = "eth0", .index = 2, .address = "02:00:00:00:00:02"});
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW((void)readAdapterFacts(tree.root(), {}, stop.get_token()), StateError);
}

TEST(RouteGateways, keepsDefaultRoutesThroughAGatewayOnly) {
    const auto hex = FakeNetworkTree::routeHex;
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const auto line = [&](const std::string& name, const char* destination, const char* gateway, const char* flags,
                          const char* mask) {
        return name + "\t" + hex(destination) + "\t" + hex(gateway) + "\t" + flags + "\t0\t0\t0\t" + hex(mask) +
               "\t0\t0\t0\n";
    };
    const std::string text = header + line("eth0", "0.0.0.0", "192.168.1.1", "0003", "0.0.0.0") +
                             line("eth0", "192.168.1.0", "0.0.0.0", "0001", "255.255.255.0") +
                             line("eth0", "10.0.0.0", "192.168.1.254", "0003", "255.0.0.0") +
                             line("eth0", "0.0.0.0", "192.168.1.1", "0003", "0.0.0.0") +
                             line("eth0", "0.0.0.0", "192.168.1.2", "0003", "0.0.0.0") +
                             line("wlan0", "0.0.0.0", "10.1.1.1", "0002", "0.0.0.0") +
                             line("wlan0", "0.0.0.0", "0.0.0.0", "0001", "0.0.0.0") +
                             "eth1\t00000000\tZZ02A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                             "eth1\t00000000\n"
                             "eth1\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000" +
                             std::string(600, ' ') + "\n";
    const auto gateways = gatewaysOf(text);
    EXPECT_EQ(gateways.size(), 1U);
    EXPECT_EQ(gateways.at("eth0"), (std::vector<std::string>{"192.168.1.1", "192.168.1.2"}));
}

TEST(RouteGateways, readsAddressesInTheKernelsByteOrder) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the literal below is what a little-endian kernel prints";
    }
    EXPECT_EQ(gatewaysOf("eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n").at("eth0"),
              (std::vector<std::string>{"192.0.2.1"}));
}
