// Resolution over the adapter inventory and real UDP: two veth pairs into network namespaces
// that the test makes itself, a vehicle behind one of them; nothing leaves this machine. Needs
// root; skips otherwise.
#include "session/vehicle_connection_resolver.h"

#include "core/atomic_file.h"
#include "core/text.h"
#include "kit/capturing_log.h"
#include "kit/network_namespace.h"
#include "kit/run_sync.h"
#include "platform/fake_network_tree.h"
#include "protocol/network/network_inventory_linux.h"
#include "sim/doip_identification_responder.h"
#include "kit/simulated_vin.h"
#include "protocol/discovery_window.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::kSimulatedVin;

TEST(VehicleConnectionNamespace, resolvePicksTheAdapterBehindWhichTheVehicleAnswers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "creating network namespaces needs root";
    }
    const test::SubnetClaim vehicleSubnet;
    const test::SubnetClaim silentSubnet;
    if (!vehicleSubnet.held() || !silentSubnet.held()) {
        GTEST_SKIP() << "no free test subnet";
    }
    const test::NetworkNamespace vehicleSide({});
    const test::NetworkNamespace silentSide({});
    if (!vehicleSide.available() || !silentSide.available()) {
        GTEST_SKIP() << vehicleSide.unavailableReason() << silentSide.unavailableReason();
    }
    // The process id keeps the interface names distinct between test processes that run at the
    // same time. Taking it modulo 100000 leaves at most five digits, so "kcv" or "kcs" plus the
    // suffix stays within the Linux limit of 15 characters for an interface name.
    const std::string suffix = std::to_string(::getpid() % 100000);
    // On each pair, address(1) goes to the end in this namespace and address(2) to the end inside
    // the created namespace, both as /24. So with a /24 subnet, address(255) is the broadcast that
    // the log check near the end expects.
    const test::VethPair toVehicle(vehicleSide, "kcv" + suffix, vehicleSubnet.address(1) + "/24",
                                   vehicleSubnet.address(2) + "/24");
    const test::VethPair toNothing(silentSide, "kcs" + suffix, silentSubnet.address(1) + "/24",
                                   silentSubnet.address(2) + "/24");
    ASSERT_TRUE(toVehicle.available()) << toVehicle.unavailableReason();
    ASSERT_TRUE(toNothing.available()) << toNothing.unavailableReason();

    sim::DoipIdentificationResponder vehicle;
    {
        // The scope lasts only for this block. The listening socket is created inside the
        // vehicle's namespace and stays bound there, while everything after the block runs in the
        // original namespace.
        const test::NetworkNamespace::Scope inside(vehicleSide);
        ASSERT_TRUE(vehicle.listen(QHostAddress::AnyIPv4, 13400));
    }
    // Both entities carry the same VIN. Logical address 0x1001 matches the profile's
    // gatewayAddress "1001", so resolution should pick it over 0x1A01, as the logicalAddress
    // expectation below requires.
    vehicle.setEntities({sim::SimEntity{kSimulatedVin, 0x1001}, sim::SimEntity{kSimulatedVin, 0x1A01}});

    // The fake tree shows both local veth ends to the Linux inventory as ethernet cards, with the
    // silent one added first. Without these entries the inventory would not list the veth ends,
    // and the size check below would fail.
    test::FakeNetworkTree tree;
    tree.add(test::ethernetCardOf(toNothing.localName(), 1));
    tree.add(test::ethernetCardOf(toVehicle.localName(), 2));
    LinuxInventoryOptions options;
    options.root = tree.root();
    NetworkInventory inventory(linuxInventorySource(options));
    const auto adapters = test::runSync(inventory.list(), 10s);
    ASSERT_EQ(adapters.size(), 2u);

    // A link-local profile: every 169.254/16 address of a wired adapter is a candidate.
    const DiagnosticProfile profile(Json{{"id", "volvo_test"},
                                         {"brand", "Volvo"},
                                         {"models", {"EX40"}},
                                         {"network", {{"localIp", "169.254.0.10"}, {"subnetMask", "255.255.0.0"}}},
                                         {"doip", {{"gatewayAddress", "1001"}, {"udpPort", 13400}}},
                                         {"requests", {{{"did", "F190"}}}}});
    // With an empty vehicle address, the profile's link-local rule alone decides, and both local
    // ends must pass it.
    const auto candidates = vehicleConnections(adapters, profile, "");
    ASSERT_EQ(candidates.size(), 2u);

    test::CapturingLog log;
    VehicleResolverEnvironment environment;
    // The probe behind the vehicle's link ends its reply window once both entities answered, the
    // other one as soon as its requests are out: nothing answers there.
    const std::string vehicleSource = vehicleSubnet.address(1);
    // The real probe runs with the clock handed in by discoverUntilReceived. That lets the
    // expected reply count end the window early instead of waiting out kProbeWindow.
    environment.probe = [vehicleSource](VehicleConnection connection, DiagnosticProfile probed, LogSink sink,
                                        CancelSignal cancel) {
        // connection.address is the local source address, so only the probe sent from the vehicle
        // link's local end waits for the two entities.
        const std::size_t replies = connection.address == vehicleSource ? 2 : 0;
        return test::discoverUntilReceived(replies, std::move(sink),
                                           [connection = std::move(connection), probed = std::move(probed),
                                            cancel = std::move(cancel)](LogSink counting, Clock& clock) {
                                               return VehicleConnectionResolver::probe(
                                                   connection, probed, std::move(counting), cancel,
                                                   VehicleConnectionResolver::kProbeWindow, &clock);
                                           });
    };
    // In order, the arguments are: an unfired cancel signal, the candidates, the expected VIN, no
    // identified adapter, the log sink, no last adapter, the profile and the environment. runSync
    // fails the test if resolution takes longer than 10 s.
    const auto resolution = test::runSync(VehicleConnectionResolver::resolve(CancelSignal(), candidates, kSimulatedVin,
                                                                             {}, log.sink(), {}, profile, environment),
                                          10s);

    EXPECT_EQ(resolution.connection.adapter.name, toVehicle.localName()) << log.joined();
    EXPECT_EQ(resolution.connection.address, vehicleSubnet.address(1));
    ASSERT_TRUE(resolution.vehicle);
    EXPECT_EQ(resolution.vehicle->ip, vehicleSubnet.address(2));
    EXPECT_EQ(resolution.vehicle->logicalAddress, 0x1001);
    EXPECT_EQ(resolution.vehicle->vin, kSimulatedVin);
    // Round 1 of 2 with both adapters probed together; the silent adapter's source line proves it
    // was tried and not skipped.
    EXPECT_TRUE(log.contains("Startup identification round 1/2; adapters=2"));
    EXPECT_TRUE(log.contains("UDP discovery source=" + silentSubnet.address(1) + ":")) << "both adapters probed";
    EXPECT_FALSE(log.contains("Startup identification round 2/2")) << "the first round found the gateway";
    EXPECT_TRUE(log.contains("UDP TX " + vehicleSubnet.address(255) + ":13400 ")) << "the subnet broadcast";
    EXPECT_TRUE(log.contains("Vehicle identification: 2 ECU replies on 1 adapter(s); gateway=1001; candidates=1"))
        << log.joined();
    EXPECT_TRUE(log.contains("Selected diagnostic gateway 1001 at " + vehicleSubnet.address(2) + ";"));
    // The responder counts the identification requests it received; at least two must reach it.
    EXPECT_GE(vehicle.requests(), 2);
}

} // namespace
} // namespace kelvara
