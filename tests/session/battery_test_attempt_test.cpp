// A test attempt's sequence over fakes: a scripted adapter inventory, elevated start, connection
// resolution, discovery and user, and the real scan controller reading the simulated gateway.
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"
#include "journal/diagnostic_journal.h"
#include "kit/failure_text.h"
#include "session/battery_test_attempt.h"
#include "session/scan_controller_fixture.h"
#include "sim/doip_gateway_simulator.h"
#include "kelvara_build_paths.h"
#include "kit/simulated_vin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {
namespace {

using test::kSimulatedVin;
using test::vehicleReply;
using ::testing::HasSubstr;

constexpr const char* kNeighbourVin = "YV1XZK9V0RA000002";
constexpr const char* kLocalIp = "169.254.20.1";
// Where each scripted reply for the wanted vehicle comes from; the fields must carry this address
// afterwards in every case that reads.
constexpr const char* kVehicleIp = "169.254.20.2";

// Loads the Volvo profile asset and points its network.localIp at kLocalIp. An adapter holding
// that address therefore counts as ready, while one without it leads to the consent question and
// an elevated run, as the cases expect.
DiagnosticProfile volvoProfile() {
    Json profile = parseJson(readFile(std::filesystem::path(KELVARA_SOURCE_DIR) / "assets/profiles/volvo_cma.json"),
                             "profile");
    profile["network"]["localIp"] = kLocalIp;
    return DiagnosticProfile(profile);
}

/// A wired, connected adapter with a braced hardware id, holding `address` when given.
DiagnosticNetworkInterface wiredAdapter(const std::string& address) {
    DiagnosticNetworkInterface adapter;
    adapter.name = "eth1";
    adapter.index = 4;
    // An empty address gives an adapter with no addresses or masks; kUnpreparedAdapter is built
    // this way.
    if (!address.empty()) {
        adapter.addresses = {address};
        adapter.subnetMasks = {{address, "255.255.0.0"}};
    }
    adapter.status = "Up";
    adapter.kind = DiagnosticAdapterKind::wired;
    // MAC and hardware id are fixed, so every call describes the same adapter apart from its
    // address.
    adapter.macAddress = "00163E00A104";
    adapter.hardwareId = "{6B29FC40-CA47-1067-B31D-00DD01066240}";
    adapter.description = "Intel Ethernet eth1";
    return adapter;
}

// Wraps a prepared listing in a task that completes at once, the shape the attempt's inventory
// callback returns.
[[nodiscard]] QCoro::Task<std::vector<DiagnosticNetworkInterface>>
listing(std::vector<DiagnosticNetworkInterface> adapters) {
    co_return adapters;
}

// Every elevated run succeeds at once with this result; the fixture only records the command it
// was asked to run.
[[nodiscard]] QCoro::Task<ProcessResult> elevatedSuccess() {
    ProcessResult result;
    result.standardOutput = "0\n";
    co_return result;
}

// Turns a scripted answer into an already finished task for the host overrides.
template <typename T>
[[nodiscard]] QCoro::Task<T> answer(T value) {
    co_return value;
}

// With no connection candidates it throws noAdapter, which the noAdapter case expects as its
// failure text. Otherwise it picks the first candidate and attaches the scripted gateway; nullopt
// leaves the vehicle to the discovery replies.
[[nodiscard]] QCoro::Task<VehicleConnectionResolution> resolution(std::vector<VehicleConnection> candidates,
                                                                  std::optional<DoipVehicle> vehicle) {
    if (candidates.empty()) {
        throw VehicleConnectionException(VehicleConnectionProblem::noAdapter);
    }
    VehicleConnectionResolution resolution;
    resolution.connection = candidates.front();
    resolution.vehicle = std::move(vehicle);
    co_return resolution;
}

/// The user: answers both questions from a script and records what was asked.
class ScriptedUser final : public BatteryTestAttemptHost {
public:
    // Answer to the network preparation question; false makes the attempt end early with the scan
    // cancelled.
    bool approve{true};
    // Index into the offered VINs; nullopt means no vehicle is picked and the attempt ends early.
    // For example, 1 picks the second discovery reply, kSimulatedVin at kVehicleIp.
    std::optional<std::size_t> choice{};
    // Runs while a question is pending, before its answer is returned; the test uses it to stop
    // the attempt mid-question.
    std::function<void()> onQuestion{};
    // Each question asked is recorded, so the test can count how many of each kind the user saw.
    std::vector<std::string> consentIntros{};
    std::vector<std::vector<std::string>> offeredVins{};

    [[nodiscard]] QCoro::Task<bool> approveNetworkPreparation(NetworkConsentText text, CancelSignal) override {
        consentIntros.push_back(text.intro);
        if (onQuestion) {
            onQuestion();
        }
        return answer(approve);
    }
    [[nodiscard]] QCoro::Task<std::optional<std::size_t>> chooseConnectedVehicle(std::vector<std::string> vins,
                                                                                 CancelSignal) override {
        offeredVins.push_back(std::move(vins));
        if (onQuestion) {
            onQuestion();
        }
        return answer(choice);
    }
};

/// One attempt's script and what the window must get from it.
struct AttemptCase {
    // Becomes the generated test name through the naming lambda given to INSTANTIATE_TEST_SUITE_P.
    const char* name;
    /// Each listing answers one inventory call; the last one answers every later call.
    std::vector<std::vector<DiagnosticNetworkInterface>> listings{{wiredAdapter(kLocalIp)}};
    std::string vinField{kSimulatedVin};
    /// The gateway the resolution found; none leaves the vehicle to the discovery.
    std::optional<DoipVehicle> resolvedVehicle{vehicleReply(kVehicleIp, kSimulatedVin)};
    // Replies the fixture's discovery gives when no gateway was resolved; a VIN field matching one
    // of them needs no choice question.
    std::vector<DoipVehicle> discoveryReplies{};
    bool approve{true};
    std::optional<std::size_t> choice{};
    // Stops the attempt from within the first host question, or from within the resolution
    // callback.
    bool stopAtQuestion{false};
    bool stopAtResolution{false};
    // Makes every readout connection fail with 1000 refusals, so the scan records an error while
    // the attempt itself throws nothing.
    bool refuseConnections{false};

    // Expected outcomes; the defaults describe a full run on a ready adapter.
    BatteryTestStatus status{BatteryTestStatus::readoutEnded};
    std::string failure{};               ///< the failure raised and recorded, "" for none
    bool cancelled{false};               ///< the scan controller ended stopped
    bool read{true};                     ///< the readout connected to the gateway
    std::string vinAfter{kSimulatedVin}; ///< the VIN field the window gets
    std::string vehicleIpAfter{kVehicleIp};
    bool remembersAdapter{true}; ///< the adapter that reached the vehicle is handed on
    // How many consent and choice questions the user must see, and how many elevated commands must
    // run.
    std::size_t consentQuestions{0};
    std::size_t choiceQuestions{0};
    std::size_t elevatedRuns{0};
    std::string logged{}; ///< a scan log line that must be there
};

// Builds a real BatteryTestAttempt over the fixture's scan controller and discovery, with the
// inventory, preparation and resolution answered from the current AttemptCase.
class BatteryTestAttemptTest : public test::ScanControllerFixture, public ::testing::WithParamInterface<AttemptCase> {
protected:
    void SetUp() override {
        ScanControllerFixture::SetUp();
        // The simulated gateway answers from the Volvo scenario asset; the test later passes its
        // options to connectAfterRefusals.
        m_gateway.loadScenario(
            parseJson(readFile(std::filesystem::path(KELVARA_SOURCE_DIR) / "assets/sim/volvo_cma.json"), "scenario"));
        // Arguments in order: the controller to read with, the inventory callback, the Windows
        // network preparation, the connection resolver, and a callback that records the attempt's
        // status each time it is called.
        m_attempt = std::make_unique<BatteryTestAttempt>(
            *m_controller, [this] { return nextListing(); }, m_preparation,
            [this](CancelSignal, std::vector<VehicleConnection> candidates, std::string, std::optional<std::string>,
                   LogSink, std::optional<std::string>, DiagnosticProfile) {
                // Stopping here, before the resolution task is even created, lets
                // stoppedDuringTheResolution check that a stop mid-resolution ends the attempt
                // early without a read.
                if (GetParam().stopAtResolution) {
                    m_attempt->stop();
                }
                return resolution(std::move(candidates), GetParam().resolvedVehicle);
            },
            [this] { m_attemptStatuses.push_back(m_attempt->state().status); });
        // Set before run so the scripted user answers both questions.
        m_attempt->setHost(&m_user);
    }

    void TearDown() override {
        // The attempt was handed *m_controller, so it is destroyed before the fixture's own
        // teardown.
        m_attempt.reset();
        ScanControllerFixture::TearDown();
    }

    [[nodiscard]] QCoro::Task<std::vector<DiagnosticNetworkInterface>> nextListing() {
        const auto& listings = GetParam().listings;
        // Clamps to the last listing, so with two listings the calls get listings 0, 1, 1, and so
        // on. Each case supplies at least one listing, which size() - 1 needs.
        const std::size_t at = std::min(m_inventoryCalls++, listings.size() - 1);
        return listing(listings[at]);
    }

    // Builds what the window would hand the attempt: metadata, the profile and its connection
    // settings, the case's VIN field, the first listing as adapters, and the connection selected
    // from them.
    BatteryTestSetup setup() const {
        BatteryTestSetup setup;
        setup.metadata = Json{{"brand", "Volvo"}, {"model", "EX40"}, {"vin", GetParam().vinField}};
        setup.profile = volvoProfile();
        setup.brand = "Volvo";
        setup.model = "EX40";
        loadConnectionSettings(*setup.profile, setup.fields, setup.tlsEnabled);
        // Assigned after loadConnectionSettings has filled the fields, so the case's VIN field is
        // the one the attempt starts with.
        setup.fields.vin = GetParam().vinField;
        setup.adapters = GetParam().listings.front();
        selectConnection(setup.adapters, setup.profile, setup.fields);
        return setup;
    }

    /// Runs the attempt to its end; the failure's text, "" when there was none.
    std::string runAttempt() {
        try {
            drive(m_attempt->run(setup()));
        } catch (const std::exception& failure) {
            return failure.what();
        }
        return {};
    }

    sim::DoipGatewaySimulator m_gateway;
    ScriptedUser m_user;
    std::vector<std::vector<std::string>> m_elevatedRuns;
    // Each elevated command is recorded with the program first, then its arguments; the number of
    // records is checked against elevatedRuns.
    WindowsVehicleNetworkPreparation m_preparation{[this](std::string program, std::vector<std::string> arguments) {
                                                       arguments.insert(arguments.begin(), std::move(program));
                                                       m_elevatedRuns.push_back(std::move(arguments));
                                                       return elevatedSuccess();
                                                   },
                                                   "/opt/kelvara/kelvara_desktop"};
    // Counts inventory calls across the whole attempt, including the fresh listing taken after
    // preparation.
    std::size_t m_inventoryCalls{0};
    // Statuses in the order the attempt reported them; the first must be starting, and reading
    // appears once exactly when the case reads.
    std::vector<BatteryTestStatus> m_attemptStatuses;
    std::unique_ptr<BatteryTestAttempt> m_attempt;
};

// Drives every AttemptCase through the same run. It then compares the attempt state, the scan
// controller state, the journal and the user's questions with the case's expectations.
TEST_P(BatteryTestAttemptTest, endsWhereItsScriptEndsItAndHandsOnPlainState) {
    const AttemptCase& script = GetParam();
    m_discovery.replies = script.discoveryReplies;
    m_user.approve = script.approve;
    m_user.choice = script.choice;
    // With stopAtQuestion, the stop happens while the first host question is pending.
    if (script.stopAtQuestion) {
        m_user.onQuestion = [this] { m_attempt->stop(); };
    }
    // Zero refusals let the first connection through; 1000 refusals keep the readout from ever
    // connecting.
    connectAfterRefusals(script.refuseConnections ? 1000 : 0, m_gateway.options());

    const std::string failure = runAttempt();

    const BatteryTestAttemptState& state = m_attempt->state();
    if (script.failure.empty()) {
        EXPECT_EQ(failure, "");
    } else {
        EXPECT_THAT(failure, HasSubstr(script.failure));
    }
    EXPECT_EQ(state.status, script.status);
    ASSERT_TRUE(m_controller->journal());
    // Every attempt, failed or stopped, must leave a finished journal whose test id the attempt
    // reports.
    EXPECT_TRUE(m_controller->journal()->isFinished());
    EXPECT_EQ(state.testId, m_controller->journal()->testId());
    const ScanControllerState& scan = m_controller->state();
    if (script.failure.empty()) {
        // Without a thrown failure, the scan controller may hold an error only in the
        // refused-connections case.
        EXPECT_EQ(scan.error.has_value(), script.refuseConnections) << test::failureText(scan.error).value_or("");
    } else {
        EXPECT_THAT(test::failureText(scan.error).value_or(""), HasSubstr(script.failure));
    }
    EXPECT_EQ(scan.cancelled, script.cancelled);
    // A readout connected when the fixture made at least one client; battery values also need that
    // connection to succeed.
    EXPECT_EQ(m_clientsMade > 0, script.read);
    EXPECT_EQ(m_controller->hasBatteryValues(), script.read && !script.refuseConnections);
    EXPECT_EQ(state.fields.vin, script.vinAfter);
    EXPECT_EQ(state.fields.vehicleIp, script.vehicleIpAfter);
    EXPECT_EQ(state.vehicleAdapter.has_value(), script.remembersAdapter);
    if (script.remembersAdapter) {
        // Every remembering case, including the one that first prepared an unaddressed adapter,
        // must hand on the id of the adapter as it looks once addressed.
        EXPECT_EQ(state.vehicleAdapter, wiredAdapter(kLocalIp).stableId());
    }
    EXPECT_EQ(m_user.consentIntros.size(), script.consentQuestions);
    EXPECT_EQ(m_user.offeredVins.size(), script.choiceQuestions);
    EXPECT_EQ(m_elevatedRuns.size(), script.elevatedRuns);
    // The inventory is logged in every case, including those that fail before any connection.
    EXPECT_TRUE(logged("Adapter inventory: ["));
    if (!script.logged.empty()) {
        EXPECT_TRUE(logged(script.logged)) << script.logged;
    }
    EXPECT_EQ(m_attemptStatuses.front(), BatteryTestStatus::starting);
    EXPECT_EQ(std::count(m_attemptStatuses.begin(), m_attemptStatuses.end(), BatteryTestStatus::reading),
              script.read ? 1 : 0);
}

// An adapter without the profile's address, which sends the attempt into the consent question.
const DiagnosticNetworkInterface kUnpreparedAdapter = wiredAdapter("");

// In preparedAddressMissing the only listing stays unaddressed after the elevated run, so the
// fresh listing still lacks the address and the attempt fails. In
// wantedVinAmongSeveralNeedsNoQuestion the VIN field matches one discovery reply, so no choice is
// asked. In readFails the attempt ends normally while the scan records the connection error.
INSTANTIATE_TEST_SUITE_P(
    Attempts, BatteryTestAttemptTest,
    ::testing::Values(AttemptCase{.name = "resolvedVehicleIsRead", .logged = "Selected vehicle identification: "},
                      AttemptCase{.name = "blankVinIsFilledFromTheReading",
                                  .vinField = "",
                                  .resolvedVehicle = vehicleReply(kVehicleIp, ""),
                                  .logged = "Selected vehicle identification: "},
                      AttemptCase{.name = "noAdapter",
                                  .listings = {{}},
                                  .status = BatteryTestStatus::failed,
                                  .failure = "Vehicle connection: noAdapter",
                                  .read = false,
                                  .vehicleIpAfter = "",
                                  .remembersAdapter = false},
                      AttemptCase{.name = "consentRefused",
                                  .listings = {{kUnpreparedAdapter}},
                                  .approve = false,
                                  .status = BatteryTestStatus::endedEarly,
                                  .cancelled = true,
                                  .read = false,
                                  .vehicleIpAfter = "",
                                  .remembersAdapter = false,
                                  .consentQuestions = 1},
                      AttemptCase{.name = "consentGivenPreparesTheAdapter",
                                  .listings = {{kUnpreparedAdapter}, {wiredAdapter(kLocalIp)}},
                                  .consentQuestions = 1,
                                  .elevatedRuns = 1,
                                  .logged = "Adapter inventory after preparation: "},
                      AttemptCase{.name = "preparedAddressMissing",
                                  .listings = {{kUnpreparedAdapter}},
                                  .status = BatteryTestStatus::failed,
                                  .failure = "has not made the vehicle address available",
                                  .read = false,
                                  .vehicleIpAfter = "",
                                  .remembersAdapter = false,
                                  .consentQuestions = 1,
                                  .elevatedRuns = 1},
                      AttemptCase{.name = "noVehicleReplies",
                                  .resolvedVehicle = std::nullopt,
                                  .status = BatteryTestStatus::failed,
                                  .failure = "No vehicle identification reply.",
                                  .read = false,
                                  .vehicleIpAfter = "",
                                  .remembersAdapter = false},
                      AttemptCase{.name = "oneOfSeveralVehiclesChosen",
                                  .vinField = "",
                                  .resolvedVehicle = std::nullopt,
                                  .discoveryReplies = {vehicleReply("169.254.20.3", kNeighbourVin),
                                                       vehicleReply(kVehicleIp, kSimulatedVin)},
                                  .choice = 1,
                                  .choiceQuestions = 1},
                      AttemptCase{.name = "severalVehiclesNoneChosen",
                                  .vinField = "",
                                  .resolvedVehicle = std::nullopt,
                                  .discoveryReplies = {vehicleReply("169.254.20.3", kNeighbourVin),
                                                       vehicleReply(kVehicleIp, kSimulatedVin)},
                                  .status = BatteryTestStatus::endedEarly,
                                  .read = false,
                                  .vinAfter = "",
                                  .vehicleIpAfter = "",
                                  .remembersAdapter = false,
                                  .choiceQuestions = 1},
                      AttemptCase{.name = "wantedVinAmongSeveralNeedsNoQuestion",
                                  .resolvedVehicle = std::nullopt,
                                  .discoveryReplies = {vehicleReply("169.254.20.3", kNeighbourVin),
                                                       vehicleReply(kVehicleIp, kSimulatedVin)}},
                      AttemptCase{.name = "connectedVinMismatch",
                                  .resolvedVehicle = std::nullopt,
                                  .discoveryReplies = {vehicleReply(kVehicleIp, kNeighbourVin)},
                                  .status = BatteryTestStatus::failed,
                                  .failure = "The connected VIN does not match the selected VIN.",
                                  .read = false,
                                  .vehicleIpAfter = "",
                                  .remembersAdapter = false},
                      AttemptCase{.name = "stoppedAtTheConsent",
                                  .listings = {{kUnpreparedAdapter}},
                                  .stopAtQuestion = true,
                                  .status = BatteryTestStatus::endedEarly,
                                  .cancelled = true,
                                  .read = false,
                                  .vehicleIpAfter = "",
                                  .remembersAdapter = false,
                                  .consentQuestions = 1},
                      AttemptCase{.name = "stoppedDuringTheResolution",
                                  .stopAtResolution = true,
                                  .status = BatteryTestStatus::endedEarly,
                                  .read = false,
                                  .vehicleIpAfter = "",
                                  .remembersAdapter = false},
                      AttemptCase{.name = "readFails", .refuseConnections = true, .remembersAdapter = false}),
    [](const ::testing::TestParamInfo<AttemptCase>& attempt) { return std::string(attempt.param.name); });

} // namespace
} // namespace kelvara
