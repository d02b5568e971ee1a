#include "core/atomic_file.h"
#include "core/hex.h"
#include "core/json.h"
#include "journal/diagnostic_journal.h"
#include "protocol/doip/doip_client.h"
#include "session/vehicle_connection_resolver.h"
#include "sim/battery_controller_script.h"
#include "sim/doip_gateway_simulator.h"
#include "sim/doip_identification_responder.h"
#include "cloud/fake_company_service.h"
#include "kit/capturing_log.h"
#include "session/scan_controller_fixture.h"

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
using ::testing::ElementsAre;

Json asset(const std::string& relative) {
    return parseJson(readFile(std::filesystem::path(KELVARA_SOURCE_DIR) / relative), relative);
}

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

/// Each shipped scenario, served on loopback by the simulator, read by the controller with the
/// shipped profile: discovery answers as the resolution expects, and the readout completes with
/// the scenario's VIN and battery values. A battery controller behind the company authorization
/// is opened with the grant that the scenario hands to the company service.
class ShippedScenarioTest : public test::ScanControllerFixture,
                            public ::testing::WithParamInterface<ShippedScenario> {
protected:
    void SetUp() override {
        m_scenario = asset(GetParam().scenario);
        m_gateway.loadScenario(m_scenario);
        if (const auto* member = optionalMember(m_scenario, "batteryController")) {
            m_controllerScript = BatteryControllerScript::fromJson(*member);
            m_controllerScript->install(m_gateway);
            m_company = std::make_unique<FakeCompanyService>(FakeCompanyService::Grant{
                m_controllerScript->vin, m_controllerScript->certificate, m_controllerScript->serial,
                m_controllerScript->role, m_controllerScript->proof});
            m_credentialsFactory = [this](MercedesCompanyContext context) {
                return m_company->credentials(std::move(context));
            };
        }
        ASSERT_TRUE(m_responder.listen(QHostAddress::LocalHost, 0));
        m_responder.loadScenario(m_scenario);
        m_responder.reportGateway(&m_gateway);
        ScanControllerFixture::SetUp();
        const auto plan = std::filesystem::path(KELVARA_SOURCE_DIR) / "assets/mercedes_readouts.json";
        m_controller->setReadoutPlanLoader([plan] { return loadMercedesReadoutPlan(plan); });
    }

    void TearDown() override {
        ScanControllerFixture::TearDown();
        m_company.reset();
        test::spinEventLoop();
    }

    /// The real resolution over the real identification exchange with the simulator.
    VehicleConnectionResolution resolve(const DiagnosticProfile& profile, const std::string& vin) {
        VehicleResolverEnvironment environment;
        const int port = m_responder.port();
        environment.probe = [port](VehicleConnection, DiagnosticProfile, LogSink log, CancelSignal cancel) {
            return DoipClient::discover(std::move(cancel), {"127.0.0.1"}, std::move(log), "127.0.0.1", port, 2,
                                        DoipSeconds{0.1});
        };
        environment.policy.identificationPause = 0ms;
        return test::runSync(VehicleConnectionResolver::resolve(CancelSignal(), {wiredConnection()}, vin, std::nullopt,
                                                                m_log.sink(), std::nullopt, profile, environment),
                             5s);
    }

    Json m_scenario;
    sim::DoipGatewaySimulator m_gateway;
    sim::DoipIdentificationResponder m_responder;
    std::optional<BatteryControllerScript> m_controllerScript;
    std::unique_ptr<FakeCompanyService> m_company;
    test::CapturingLog m_log;
};

TEST_P(ShippedScenarioTest, isReadToACompleteCaptureWithTheScenarioVinAndBatteryValues) {
    const auto& c = GetParam();
    Json profileJson = asset(c.profile);
    EXPECT_EQ(m_scenario["vin"], c.vin);

    const auto resolution = resolve(DiagnosticProfile(profileJson), c.vin);
    ASSERT_TRUE(resolution.vehicle);
    EXPECT_EQ(resolution.vehicle->vin, c.vin);
    const Json& doip = profileJson["doip"];
    const auto gateway = parseHexAddress(doip.value("gatewayAddress", doip["targetAddress"]));
    EXPECT_EQ(resolution.vehicle->logicalAddress, gateway);

    // The vehicle's TLS needs the direct link-local wire, which loopback is not.
    profileJson["doip"]["tls"] = false;
    const auto target = static_cast<int>(*parseHexAddress(doip["targetAddress"]));
    drive(m_controller->run(c.vin, m_gateway.options(), DiagnosticProfile(profileJson), target));

    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Readout complete");
    EXPECT_FALSE(state.error) << *state.error;
    EXPECT_EQ(state.journal->capture()["status"], "complete");
    EXPECT_EQ(state.decoded["vin"], c.vin);
    for (const auto& [key, value] : c.decoded) {
        ASSERT_TRUE(state.decoded.contains(key)) << key << " in " << state.decoded.dump();
        EXPECT_NEAR(state.decoded[key].get<double>(), value, 1e-9) << key;
    }
    EXPECT_EQ(m_controller->hasBatteryValues(), !c.decoded.empty());
    if (m_company) {
        EXPECT_EQ(state.decoded["mercedes_access"]["status"], "authenticated");
        EXPECT_EQ(m_company->routes().back(), "POST /v1/jobs/" + std::string(FakeCompanyService::kJob) + "/finish");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shipped, ShippedScenarioTest,
    ::testing::Values(ShippedScenario{"volvo",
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
                      ShippedScenario{"mercedesBms50",
                                      "assets/sim/mercedes_bms50.json",
                                      "assets/profiles/mercedes_bms50.json",
                                      "W1K2970BENCH00001",
                                      {{"Battery SoH", 90.5},
                                       {"Voltage", 393.0},
                                       {"Max Cell Voltage", 3.900},
                                       {"Min Cell Voltage", 3.898},
                                       {"Avg Cell Voltage", 3.899}}},
                      ShippedScenario{"renault", "assets/sim/renault.json", "assets/profiles/renault.json",
                                      "VF1MEGANE0BENCH01", {}}),
    [](const ::testing::TestParamInfo<ShippedScenario>& shipped) { return shipped.param.name; });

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
