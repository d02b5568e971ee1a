#include "core/atomic_file.h"
#include "core/hex.h"
#include "core/json.h"
#include "journal/diagnostic_journal.h"
#include "protocol/doip/doip_client.h"
#include "session/vehicle_connection_resolver.h"
#include "sim/battery_controller_script.h"
#include "sim/doip_gateway_simulator.h"
#include "sim/doip_identification_responder.h"
#include "sim/sim_tls_identity.h"
#include "cloud/fake_company_service.h"
#include "kit/failure_text.h"
#include "kit/capturing_log.h"
#include "kit/network_namespace.h"
#include "session/scan_controller_fixture.h"
#include "kelvara_build_paths.h"
#include "kit/source_tree_json.h"
#include "protocol/discovery_window.h"

#include <QHostAddress>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using sim::BatteryControllerScript;
using test::FakeCompanyService;
using test::sourceTreeJson;
using ::testing::ElementsAre;

constexpr const char* kMercedesVin = "W1K2970BENCH00001";
const std::map<std::string, double> kMercedesValues{{"Battery SoH", 90.5},
                                                    {"Voltage", 393.0},
                                                    {"Max Cell Voltage", 3.900},
                                                    {"Min Cell Voltage", 3.898},
                                                    {"Avg Cell Voltage", 3.899}};

/// One shipped scenario with the shipped profile it stands for and what the readout must show.
struct ShippedScenario {
    std::string name;
    std::string scenario;
    std::string profile;
    std::string vin;
    std::map<std::string, double> decoded; ///< battery values beside the VIN
};

void PrintTo(const ShippedScenario& c, std::ostream* out) {
    *out << c.name;
}

/// The resolver's candidate: the probe below goes to the simulator whatever the address says.
VehicleConnection wiredConnection() {
    DiagnosticNetworkInterface adapter;
    adapter.name = "eth0";
    adapter.index = 1;
    adapter.hardwareId = "{eth0}";
    adapter.kind = DiagnosticAdapterKind::wired;
    adapter.status = "Up";
    adapter.addresses = {"169.254.10.1"};
    adapter.subnetMasks["169.254.10.1"] = "255.255.0.0";
    return VehicleConnection{adapter, "169.254.10.1"};
}

/// A shipped scenario served by the simulator (over TLS when `tls` is given), its discovery
/// answers on `address`, and, for a battery controller behind the company authorization, the
/// company service that hands out the scenario's grant.
struct ScenarioVehicle {
    ScenarioVehicle(const std::string& file, const QHostAddress& address, quint16 udpPort,
                    std::optional<sim::SimTlsIdentity> tls = std::nullopt)
        : scenario(sourceTreeJson(file)), gateway(tls ? std::make_unique<sim::DoipGatewaySimulator>(*tls)
                                                      : std::make_unique<sim::DoipGatewaySimulator>()) {
        gateway->loadScenario(scenario);
        if (const auto* member = optionalMember(scenario, "batteryController")) {
            controller = BatteryControllerScript::fromJson(*member);
            controller->install(*gateway);
            company = std::make_unique<FakeCompanyService>(FakeCompanyService::Grant{
                controller->vin, controller->certificate, controller->serial, controller->role, controller->proof});
        }
        listening = gateway->listen(address, 0) && responder.listen(address, udpPort);
        responder.loadScenario(scenario);
        responder.reportGateway(gateway.get());
    }

    Json scenario;
    std::optional<BatteryControllerScript> controller; // answers through the gateway's hooks: outlives it
    std::unique_ptr<sim::DoipGatewaySimulator> gateway;
    sim::DoipIdentificationResponder responder;
    std::unique_ptr<FakeCompanyService> company;
    bool listening{false};
};

/// A controller whose company credentials come from the vehicle's company service, with the
/// shipped readout plan.
class ScenarioReadTest : public test::ScanControllerFixture {
protected:
    void SetUp() override {
        m_credentialsFactory = [this](MercedesCompanyContext context) {
            return m_vehicle->company->credentials(std::move(context));
        };
        ScanControllerFixture::SetUp();
        const auto plan = std::filesystem::path(KELVARA_SOURCE_DIR) / "assets/mercedes_readouts.json";
        m_controller->setReadoutPlanLoader([plan] { return loadMercedesReadoutPlan(plan); });
    }

    void TearDown() override {
        ScanControllerFixture::TearDown();
        m_vehicle.reset();
        test::spinEventLoop();
    }

    /// The real identification exchange, whose reply window ends once the scenario's
    /// identification replies are in: the simulator answers at once, from the test's thread.
    QCoro::Task<std::vector<DoipVehicle>> discover(CancelSignal cancel, std::vector<std::string> destinations,
                                                   LogSink log, std::string source, int port, int version,
                                                   DoipSeconds window) const {
        const std::size_t replies = m_vehicle->scenario.at("identification").size();
        return test::discoverUntilReceived(replies, std::move(log),
                                           [cancel = std::move(cancel), destinations = std::move(destinations),
                                            source = std::move(source), port, version,
                                            window](LogSink sink, Clock& clock) {
                                               return DoipClient::discover(cancel, destinations, std::move(sink),
                                                                           source, port, version, window, &clock);
                                           });
    }

    void expectBatteryValues(const std::map<std::string, double>& values) const {
        const auto& state = m_controller->state();
        for (const auto& [key, value] : values) {
            ASSERT_TRUE(state.decoded.contains(key)) << key << " in " << state.decoded.dump();
            EXPECT_NEAR(state.decoded[key].get<double>(), value, 1e-9) << key;
        }
        EXPECT_EQ(m_controller->hasBatteryValues(), !values.empty());
    }

    std::unique_ptr<ScenarioVehicle> m_vehicle;
};

/// Each shipped scenario, served on loopback by the simulator, read by the controller with the
/// shipped profile: discovery answers as the resolution expects, and the readout completes with
/// the scenario's VIN and battery values. A battery controller behind the company authorization
/// is opened with the grant that the scenario hands to the company service.
class ShippedScenarioTest : public ScenarioReadTest, public ::testing::WithParamInterface<ShippedScenario> {
protected:
    void SetUp() override {
        ScenarioReadTest::SetUp();
        m_vehicle = std::make_unique<ScenarioVehicle>(GetParam().scenario, QHostAddress::LocalHost, 0);
        ASSERT_TRUE(m_vehicle->listening);
    }

    /// The real resolution over the real identification exchange with the simulator.
    VehicleConnectionResolution resolve(const DiagnosticProfile& profile, const std::string& vin) {
        VehicleResolverEnvironment environment;
        const int port = m_vehicle->responder.port();
        environment.probe = [this, port](VehicleConnection, DiagnosticProfile, LogSink log, CancelSignal cancel) {
            return discover(std::move(cancel), {"127.0.0.1"}, std::move(log), "127.0.0.1", port, 2,
                            VehicleConnectionResolver::kProbeWindow);
        };
        environment.policy.identificationPause = 0ms;
        return test::runSync(VehicleConnectionResolver::resolve(CancelSignal(), {wiredConnection()}, vin, std::nullopt,
                                                                m_log.sink(), std::nullopt, profile, environment),
                             5s);
    }

    test::CapturingLog m_log;
};

TEST_P(ShippedScenarioTest, isReadToACompleteCaptureWithTheScenarioVinAndBatteryValues) {
    const auto& c = GetParam();
    Json profileJson = sourceTreeJson(c.profile);
    EXPECT_EQ(m_vehicle->scenario["vin"], c.vin);

    const auto resolution = resolve(DiagnosticProfile(profileJson), c.vin);
    ASSERT_TRUE(resolution.vehicle);
    EXPECT_EQ(resolution.vehicle->vin, c.vin);
    const Json& doip = profileJson["doip"];
    const auto gateway = parseHexAddress(doip.value("gatewayAddress", doip["targetAddress"]));
    EXPECT_EQ(resolution.vehicle->logicalAddress, gateway);

    // The vehicle's TLS needs the direct link-local wire, which loopback is not.
    profileJson["doip"]["tls"] = false;
    const auto target = static_cast<int>(*parseHexAddress(doip["targetAddress"]));
    drive(m_controller->run(c.vin, m_vehicle->gateway->options(), DiagnosticProfile(profileJson), target));

    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Readout complete");
    EXPECT_FALSE(state.error) << state.error->text;
    EXPECT_EQ(m_controller->journal()->capture()["status"], "complete");
    EXPECT_EQ(state.decoded["vin"], c.vin);
    expectBatteryValues(c.decoded);
    if (m_vehicle->company) {
        EXPECT_EQ(state.decoded["mercedes_access"]["status"], "authenticated");
        EXPECT_EQ(m_vehicle->company->routes().back(),
                  "POST /v1/jobs/" + std::string(FakeCompanyService::kJob) + "/finish");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shipped, ShippedScenarioTest,
    ::testing::Values(
        ShippedScenario{"volvo",
                        "assets/sim/volvo_cma.json",
                        "assets/profiles/volvo_cma.json",
                        "YV1XZK9V0P2012345",
                        {{"Battery SoH", 90.0},
                         {"Battery SoC", 78.50192},
                         {"Current", -12.34},
                         {"Voltage", 398.0},
                         {"Mileage", 45678.0},
                         {"Max Cell Voltage", 3.912},
                         {"Min Cell Voltage", 3.897},
                         {"Min Temperature", 18.0},
                         {"Max Temperature", 23.0}}},
        ShippedScenario{"mercedesBms50", "assets/sim/mercedes_bms50.json", "assets/profiles/mercedes_bms50.json",
                        kMercedesVin, kMercedesValues},
        ShippedScenario{"renault", "assets/sim/renault.json", "assets/profiles/renault.json", "VF1MEGANE0BENCH01", {}}),
    [](const ::testing::TestParamInfo<ShippedScenario>& shipped) { return shipped.param.name; });

// The Mercedes-Benz vehicle as the bench serves it: TLS with a certificate made at start, on the
// direct link-local wire. The operator gives no VIN, so the pin's VIN comes from discovery; the
// battery controller's identity then confirms the pin.
TEST_F(ScenarioReadTest, theMercedesScenarioIsReadOverTlsOnTheLinkLocalWire) {
    constexpr const char* kTester = "169.254.30.1";
    constexpr const char* kVehicle = "169.254.30.2";
    test::NetworkNamespace space({std::string(kTester) + "/16", std::string(kVehicle) + "/16"});
    if (!space.available()) {
        GTEST_SKIP() << "needs a network namespace of its own: " << space.unavailableReason();
    }
    test::NetworkNamespace::Scope inside(space);
    m_vehicle = std::make_unique<ScenarioVehicle>("assets/sim/mercedes_bms50.json", QHostAddress(QString(kVehicle)),
                                                  13400, sim::makeSimTlsIdentity("Kelvara simulated vehicle"));
    ASSERT_TRUE(m_vehicle->listening);
    m_controller->setDiscoverer([this](CancelSignal cancel, std::vector<std::string> destinations, LogSink log,
                                       std::string source, int port, int version, DoipSeconds window) {
        return discover(std::move(cancel), std::move(destinations), std::move(log), std::move(source), port, version,
                        window);
    });
    DoipConnectionOptions options = m_vehicle->gateway->options();
    options.vehicleIp = kVehicle;
    options.sourceIp = kTester;
    const Json profile = sourceTreeJson("assets/profiles/mercedes_bms50.json");
    ASSERT_EQ(profile["doip"]["tls"], true);

    drive(m_controller->run("", options, DiagnosticProfile(profile), 0x1061), 30s);
    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Readout complete");
    EXPECT_FALSE(state.error) << state.error->text;
    EXPECT_EQ(state.decoded["vin"], kMercedesVin);
    expectBatteryValues(kMercedesValues);
    const auto confirmed = std::find_if(state.responses.begin(), state.responses.end(), [](const Json& record) {
        return record.value("status", "") == "vehicleTlsIdentityConfirmed";
    });
    EXPECT_NE(confirmed, state.responses.end()) << "the certificate is pinned to the vehicle";
}

TEST(ShippedScenarios, everyScenarioIsInTheTable) {
    std::vector<std::string> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(KELVARA_SOURCE_DIR) / "assets/sim")) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_THAT(files, ElementsAre("mercedes_bms50.json", "renault.json", "volvo_cma.json"));
}

} // namespace
} // namespace kelvara
