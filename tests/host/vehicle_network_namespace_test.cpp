// The preparation mode against a veth pair between two network namespaces of the test's own:
// the adapter side, where the mode runs, and the peer side, which plays the vehicle network.
// Needs root; skips otherwise. Deleting the namespaces removes the pair and every address.
#include "host/vehicle_network_mode.h"

#include "core/json.h"
#include "core/text.h"
#include "kit/child_process.h"
#include "kit/network_namespace.h"
#include "platform/adapter_identity.h"
#include "platform/fake_network_tree.h"
#include "protocol/network/network_inventory_linux.h"
#include "kelvara_build_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::NetworkNamespace;
using ::testing::HasSubstr;

constexpr const char* kAdapter = "kva0";
constexpr const char* kPeer = "kvp0";
constexpr const char* kAdapterMac = "02:4b:56:00:00:01";
constexpr const char* kLocal = "169.254.10.1";
constexpr const char* kVehicle = "169.254.10.2";

struct Address {
    std::string local;
    int prefix{0};
    std::string broadcast;
    bool operator==(const Address&) const = default;
};

void PrintTo(const Address& address, std::ostream* out) {
    *out << address.local << "/" << address.prefix << " brd " << address.broadcast;
}

class VehicleNetworkNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!m_adapterSide.available()) {
            GTEST_SKIP() << m_adapterSide.unavailableReason();
        }
        ASSERT_TRUE(m_peerSide.available()) << m_peerSide.unavailableReason();
        ASSERT_TRUE(m_adapterSide.ip({"link", "add", kAdapter, "address", kAdapterMac, "type", "veth", "peer", "name",
                                      kPeer, "netns", m_peerSide.name()}));
        ASSERT_TRUE(m_adapterSide.ip({"link", "set", kAdapter, "up"}));
        ASSERT_TRUE(m_peerSide.ip({"link", "set", kPeer, "up"}));
        ASSERT_TRUE(waitForOperationalState("UP"));
        m_guid = *adapterHardwareId({}, QByteArray::fromHex("024b56000001"), kAdapter);
        // The veth link is virtual; here it stands for the physical adapter.
        m_options.isPhysicalAdapter = [](const NetlinkLink& link) { return link.name == kAdapter; };
        m_options.probeTiming = {0ms, 2, 10ms, 10ms, 200ms};
        m_options.pollInterval = 5ms;
    }

    bool waitForOperationalState(const std::string& state) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto links = m_adapterSide.ip({"-j", "link", "show", "dev", kAdapter});
            if (links && parseJson(*links).at(0).value("operstate", "") == state) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::vector<std::string> arguments(const char* vehicle = kVehicle, const char* prefix = "16") const {
        return {"--prepare-vehicle-network", m_guid, kLocal, prefix, vehicle};
    }

    int run(const std::vector<std::string>& args, bool check = false) {
        const NetworkNamespace::Scope inside(m_adapterSide);
        return prepareVehicleNetwork(args, check, m_options);
    }

    std::vector<Address> adapterAddresses() const {
        const auto shown = m_adapterSide.ip({"-j", "-4", "addr", "show", "dev", kAdapter});
        std::vector<Address> result;
        if (!shown) {
            ADD_FAILURE() << "cannot list the adapter's addresses";
            return result;
        }
        for (const Json& link : parseJson(*shown)) {
            for (const Json& info : link.value("addr_info", Json::array())) {
                result.push_back({info.value("local", ""), info.value("prefixlen", 0), info.value("broadcast", "")});
            }
        }
        return result;
    }

    /// Everything the mode could change on the adapter side.
    std::string networkState() const {
        return m_adapterSide.ip({"-4", "addr", "show"}).value_or("?") +
               m_adapterSide.ip({"-4", "route", "show", "table", "all"}).value_or("?");
    }

    NetworkNamespace m_adapterSide{{}};
    NetworkNamespace m_peerSide{{}};
    std::string m_guid;
    VehicleNetworkModeOptions m_options;
};

TEST_F(VehicleNetworkNamespaceTest, addsTheAddressWithItsBroadcastAndReachesTheVehicle) {
    ASSERT_EQ(run(arguments()), 0);
    EXPECT_EQ(adapterAddresses(), (std::vector<Address>{{kLocal, 16, "169.254.255.255"}}));
    const auto route = m_adapterSide.ip({"route", "get", kVehicle, "from", kLocal});
    ASSERT_TRUE(route);
    EXPECT_THAT(*route, HasSubstr(std::string("dev ") + kAdapter));
    // A second run finds the address in place and adds nothing.
    EXPECT_EQ(run(arguments()), 0);
    EXPECT_EQ(adapterAddresses().size(), 1u);
}

TEST_F(VehicleNetworkNamespaceTest, discoverModeNeedsTheOnLinkRouteOfTheLocalNetwork) {
    ASSERT_EQ(run(arguments("discover")), 0);
    EXPECT_EQ(adapterAddresses(), (std::vector<Address>{{kLocal, 16, "169.254.255.255"}}));
    EXPECT_THAT(m_adapterSide.ip({"route", "show", "dev", kAdapter}).value_or(""), HasSubstr("169.254.0.0/16"));

    // The same address without its network route: present, but the vehicle network is not routed.
    ASSERT_TRUE(m_adapterSide.ip({"addr", "flush", "dev", kAdapter}));
    ASSERT_TRUE(m_adapterSide.ip({"addr", "add", std::string(kLocal) + "/16", "dev", kAdapter, "noprefixroute"}));
    EXPECT_EQ(run(arguments("discover")), 68);
    EXPECT_EQ(adapterAddresses(), (std::vector<Address>{{kLocal, 16, ""}}));
}

TEST_F(VehicleNetworkNamespaceTest, removesTheAddressWhenTheVehicleStaysUnreachable) {
    // A more specific route swallows the vehicle's traffic, so it never leaves through the adapter.
    ASSERT_TRUE(m_adapterSide.ip({"route", "add", "blackhole", std::string(kVehicle) + "/32"}));
    EXPECT_EQ(run(arguments()), 68);
    EXPECT_TRUE(adapterAddresses().empty());
}

TEST_F(VehicleNetworkNamespaceTest, aTerminationSignalDuringTheWaitRemovesTheAddressAndItsRouteAndPrintsNotReady) {
    // The vehicle stays unreachable, so only the signal ends the wait.
    ASSERT_TRUE(m_adapterSide.ip({"route", "add", "blackhole", std::string(kVehicle) + "/32"}));
    m_options.pollCount = 12000;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        std::atomic<bool> ended{false};
        std::atomic<bool> signalled{false};
        // Sent only while the mode holds the address: before it is added (or after the mode
        // has ended) the signal would end this test process.
        std::thread sender([&] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!ended && std::chrono::steady_clock::now() < deadline) {
                if (!adapterAddresses().empty()) {
                    signalled = ::kill(::getpid(), number) == 0;
                    return;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        std::ostringstream out;
        int status = 0;
        {
            const NetworkNamespace::Scope inside(m_adapterSide);
            status = runVehicleNetworkMode(arguments(), out, m_options);
        }
        ended = true;
        sender.join();
        ASSERT_TRUE(signalled);
        EXPECT_EQ(out.str(), "67\n");
        EXPECT_EQ(status, 67);
        EXPECT_TRUE(adapterAddresses().empty());
        EXPECT_EQ(m_adapterSide.ip({"-4", "route", "show", "dev", kAdapter}).value_or("?"), "");
    }
}

TEST_F(VehicleNetworkNamespaceTest, checkModeChangesNothing) {
    const std::string before = networkState();
    EXPECT_EQ(run(arguments(), true), 0);
    EXPECT_EQ(run(arguments("discover"), true), 0);
    EXPECT_EQ(networkState(), before);
    EXPECT_TRUE(adapterAddresses().empty());
}

TEST_F(VehicleNetworkNamespaceTest, anotherMachineHoldingTheAddressIsFoundBeforeAnythingIsAdded) {
    ASSERT_TRUE(m_peerSide.ip({"addr", "add", std::string(kLocal) + "/16", "dev", kPeer}));
    EXPECT_EQ(run(arguments()), 66);
    EXPECT_TRUE(adapterAddresses().empty());
}

TEST_F(VehicleNetworkNamespaceTest, refusesAnAdapterThatCarriesTheDefaultRouteEvenInCheckMode) {
    ASSERT_TRUE(m_adapterSide.ip({"route", "add", "default", "dev", kAdapter}));
    const std::string before = networkState();
    EXPECT_EQ(run(arguments(), true), 63);
    EXPECT_EQ(run(arguments()), 63);
    EXPECT_EQ(networkState(), before);
}

TEST_F(VehicleNetworkNamespaceTest, theAddressInAnotherFormIsInUse) {
    ASSERT_TRUE(m_adapterSide.ip({"addr", "add", std::string(kLocal) + "/24", "dev", kAdapter}));
    EXPECT_EQ(run(arguments(), true), 64);
    EXPECT_EQ(run(arguments()), 64);
    EXPECT_EQ(adapterAddresses(), (std::vector<Address>{{kLocal, 24, ""}}));
    // The planned form itself is present: nothing to add.
    EXPECT_EQ(run(arguments(kVehicle, "24")), 0);
    EXPECT_EQ(adapterAddresses(), (std::vector<Address>{{kLocal, 24, ""}}));
}

TEST_F(VehicleNetworkNamespaceTest, findsOnlyAnUpPhysicalEthernetAdapterByItsGuid) {
    EXPECT_EQ(run({"--prepare-vehicle-network", "{01234567-89AB-CDEF-0123-456789ABCDEF}", kLocal, "16", kVehicle}), 61);
    // The identifier is matched in either case.
    EXPECT_EQ(run({"--check-vehicle-network", toLowerAscii(m_guid), kLocal, "16", kVehicle}, true), 0);

    ASSERT_TRUE(m_peerSide.ip({"link", "set", kPeer, "down"}));
    ASSERT_TRUE(waitForOperationalState("DOWN"));
    EXPECT_EQ(run(arguments(), true), 62);
    ASSERT_TRUE(m_peerSide.ip({"link", "set", kPeer, "up"}));
    ASSERT_TRUE(waitForOperationalState("UP"));

    m_options.isPhysicalAdapter = [](const NetlinkLink&) { return false; };
    EXPECT_EQ(run(arguments(), true), 62);
    EXPECT_TRUE(adapterAddresses().empty());
}

TEST_F(VehicleNetworkNamespaceTest, findsTheSimulatedVehicleLinkByTheIdentifierTheInventoryListsItUnder) {
    // The inventory of a program whose deployment names this link as the simulated vehicle's.
    test::FakeNetworkTree tree;
    tree.add({.name = kAdapter,
              .index = 40,
              .address = kAdapterMac,
              .placement = test::FakePlacement::software,
              .driver = "veth"});
    LinuxInventoryOptions inventory = LinuxInventoryOptions::forDeployment(
        DeploymentSettings::fromJson(Json{{"simulatedVehicleAdapter", kAdapter}}));
    inventory.root = tree.root();
    inventory.addresses = {};
    const std::string listed = linuxInventoryItems(inventory).at(0).at("hardwareId").get<std::string>();
    const std::vector<std::string> args = {"--prepare-vehicle-network", listed, kLocal, "16", kVehicle};

    EXPECT_EQ(run(args, true), 0);
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(adapterAddresses(), (std::vector<Address>{{kLocal, 16, "169.254.255.255"}}));
    ASSERT_TRUE(m_adapterSide.ip({"addr", "flush", "dev", kAdapter}));

    // A second link with the same address (another bench's) makes the identifier ambiguous.
    ASSERT_TRUE(m_adapterSide.ip({"link", "add", "kva1", "address", kAdapterMac, "type", "veth", "peer", "name", "kvp1",
                                  "netns", m_peerSide.name()}));
    EXPECT_EQ(run(args, true), 61);
    EXPECT_TRUE(adapterAddresses().empty());
}

TEST_F(VehicleNetworkNamespaceTest, theShippedProgramKeepsItsPhysicalAdapterTest) {
    std::vector<std::string> argv = m_adapterSide.execPrefix();
    argv.push_back(KELVARA_VEHICLE_NETWORK_PROGRAM);
    for (const std::string& argument : arguments()) {
        argv.push_back(argument);
    }
    test::ChildProcess program(argv);
    program.closeInput();
    EXPECT_EQ(program.readAllLines(), (std::vector<std::string>{"62"}));
    EXPECT_EQ(program.waitForExit(), 62);
    EXPECT_TRUE(adapterAddresses().empty());
}

} // namespace
} // namespace kelvara
