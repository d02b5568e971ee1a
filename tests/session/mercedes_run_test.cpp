/*
 * Runs the scan controller against a simulated gateway that carries a scripted Mercedes battery
 * controller at 0x1061, whose DIDs 0304 and 0305 answer only after authentication. A fake company
 * service grants credentials, and a readout plan is written to the test folder. SetUp wires these
 * together in order: the script goes onto the gateway, its certificate, serial, role and proof
 * seed the company grant, then the fixture starts and the plan loader is set. Each test calls
 * runScan and then inspects the controller state, the journal's events file, the gateway's
 * received frames and connection count, and the routes the company service saw. Parameterised
 * suites vary authorization failures, the identity after a reconnect, the plan hash, the final
 * keys and a broken read.
 */
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/hex.h"
#include "core/json.h"
#include "platform/crypto.h"
#include "journal/diagnostic_journal.h"
#include "sim/battery_controller_script.h"
#include "sim/doip_gateway_simulator.h"
#include "cloud/fake_company_service.h"
#include "session/scan_controller_fixture.h"
#include "kit/failure_text.h"
#include "kit/hex_text.h"
#include "kelvara_build_paths.h"

#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using sim::BatteryControllerScript;
using sim::DoipSimPeer;
using test::FakeCompanyService;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The VIN the scripted controller reports and the company grant is issued for.
constexpr const char* kScriptVin = "W1K0000000A000001";
// Logical address of the battery controller; runScan targets it, and the plan's group targets
// 1061.
constexpr std::uint16_t kBattery = 0x1061;
// Job routes are built from the fake service's job id; for example, completion is "POST " +
// kJobPath + "/finish".
const std::string kJobPath = std::string("/v1/jobs/") + FakeCompanyService::kJob;

using test::hex;

// An 8-bit field at offset 0 with factor 1 and add 0, so the decoded value is the raw byte. For
// example, reply 62 03 04 2A gives Usable capacity 0x2A, as the first test checks.
Json byteField(const char* key) {
    return Json{{"key", key},  {"field", key}, {"offset", 0}, {"bits", 8},
                {"factor", 1}, {"add", 0},     {"min", 0},    {"max", 255}};
}

/// A plan with one battery controller group behind the test's own gateway: two byte values,
/// for the BMS50 identity the script answers.
Json readoutPlan() {
    // The variant applies only when the F100 reply equals this byte string under an all-FF mask;
    // MercedesReconnectTest's other controller differs in the last byte and is refused.
    Json variant{
        {"name", "BMS50 pack"},
        {"matches",
         Json::array({Json{{"did", "F100"}, {"value", "62 F1 00 00 A0 13 07"}, {"mask", "FF FF FF FF FF FF FF"}}})},
        {"reads", Json::array({Json{{"did", "0304"}, {"fields", Json::array({byteField("Usable capacity")})}},
                               Json{{"did", "0305"}, {"fields", Json::array({byteField("Module count")})}}})}};
    // Platform EVA2 matches the profile's mercedesReadouts platform; the gateway field is what the
    // unplaceable-group test blanks.
    Json group{{"platforms", Json::array({"EVA2"})},
               {"module", "BMS"},
               {"source", "plan"},
               {"bmsFamily", "BMS50"},
               {"gateway", "1059"},
               {"target", "1061"},
               {"variants", Json::array({variant})}};
    return Json{{"groups", Json::array({group})}};
}

// publish false marks a read as logging-only; standardRequests uses it for 0305.
Json request(const char* did, bool publish = true) {
    Json read{{"did", did}, {"label", std::string("DID ") + did}};
    if (!publish) {
        read["publish"] = false;
    }
    return read;
}

// Starts from the BMS50 profile asset with TLS off and replaces its requests and mercedesReadouts.
// The default readouts enable the plan for EVA2, while enabled false runs only the profile's
// requests.
DiagnosticProfile mercedesProfile(Json requests, Json readouts = Json{{"enabled", true}, {"platform", "EVA2"}}) {
    Json profile = parseJson(
        readFile(std::filesystem::path(KELVARA_SOURCE_DIR) / "assets/profiles/mercedes_bms50.json"), "profile");
    profile["doip"]["tls"] = false;
    profile["mercedesReadouts"] = std::move(readouts);
    profile["requests"] = std::move(requests);
    return DiagnosticProfile(std::move(profile));
}

Json standardRequests() {
    return Json::array({request("F190"), request("F100"), request("0304"), request("0305", false)});
}

// Summarises one list, plan (supplemental) or profile, as DID text plus "+auth" for a read after
// authentication and "-" for a refusal. For example, a refused 0304 is "0304-" and its repeat is
// "0304+auth". Records without a did are skipped.
std::vector<std::string> didsOf(const Json& responses, bool supplemental) {
    std::vector<std::string> dids;
    for (const auto& record : responses) {
        if (record.value("supplemental", false) == supplemental && record.contains("did")) {
            dids.push_back(record["did"].get<std::string>() +
                           (record.value("afterAuthentication", false) ? "+auth" : "") +
                           (record.value("positive", false) ? "" : "-"));
        }
    }
    return dids;
}

/// Every file the run left in the support folder, as one text.
std::string everythingStored(const std::filesystem::path& root) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            all += readFile(entry.path());
        }
    }
    return all;
}

// The events file holds one JSON object per line; each is parsed in file order.
std::vector<Json> events(const DiagnosticJournal& journal) {
    std::vector<Json> all;
    std::istringstream lines(readFile(journal.eventsFile()));
    for (std::string line; std::getline(lines, line);) {
        all.push_back(parseJson(line, "event"));
    }
    return all;
}

std::vector<std::string> eventNames(const DiagnosticJournal& journal) {
    std::vector<std::string> names;
    for (const auto& event : events(journal)) {
        names.push_back(event["event"]);
    }
    return names;
}

/// A Mercedes-Benz battery controller (0x1061) behind the simulator that answers 0304 and 0305
/// only after an authentication, the company service that authorizes it, and the readout plan.
class MercedesRunTest : public test::ScanControllerFixture {
protected:
    // The script is configured before install puts it on the gateway, and the company grant is
    // built from the script's certificate, serial, role and proof, so the service grants exactly
    // what the script was set up with.
    void SetUp() override {
        m_script.vin = kScriptVin;
        m_script.protectedReplies[0x0304] = hex("62 03 04 2A");
        m_script.protectedReplies[0x0305] = hex("62 03 05 07");
        m_script.install(m_gateway);
        m_company = std::make_unique<FakeCompanyService>(FakeCompanyService::Grant{
            kScriptVin, m_script.certificate, m_script.serial, m_script.role, m_script.proof});
        // Records the VIN of every credentials request before handing it to the fake company.
        m_credentialsFactory = [this](MercedesCompanyContext context) {
            m_companyVins.push_back(context.vin());
            return m_company->credentials(std::move(context));
        };
        ScanControllerFixture::SetUp();
        // setPlan uses m_controller, so it runs after the fixture's SetUp.
        setPlan(readoutPlan());
    }

    void TearDown() override {
        // The fixture is torn down before the company service that m_credentialsFactory calls into
        // is destroyed.
        ScanControllerFixture::TearDown();
        m_company.reset();
        test::spinEventLoop();
    }

    void setPlan(const Json& plan) {
        const auto file = m_dir / "mercedes_readouts.json";
        // The loader reads this file each time it is called, so calling setPlan again replaces the
        // plan for the next load.
        writeFileAtomically(file, dumpPretty(plan));
        m_controller->setReadoutPlanLoader([file] { return loadMercedesReadoutPlan(file); });
    }

    void runScan(const DiagnosticProfile& profile, const std::string& vin = "") {
        // Every run targets the battery controller; vin is the operator's VIN, empty by default.
        drive(m_controller->run(vin, m_gateway.options(), profile, kBattery));
    }

    // Counts DoIP diagnostic messages (payload type 0x8001) whose UDS bytes, after the two 2-byte
    // logical addresses, equal the script's proof request.
    int proofsSeen() const {
        int seen = 0;
        for (const auto& frame : m_gateway.received()) {
            seen += frame.type == 0x8001 && frame.payload.mid(4) == m_script.proofRequest() ? 1 : 0;
        }
        return seen;
    }

    // Counts job creations among the routes the fake service recorded.
    int jobsCreated() const {
        const auto routes = m_company->routes();
        return static_cast<int>(std::count(routes.begin(), routes.end(), "POST /v1/jobs"));
    }

    // The fields of the final Mercedes decoding; std::optional::value throws when there is none.
    const Json& finalFields() const { return m_controller->mercedesFinalDecoding().value().at("fields"); }

    sim::DoipGatewaySimulator m_gateway;
    BatteryControllerScript m_script;
    std::unique_ptr<FakeCompanyService> m_company;
    std::vector<std::string> m_companyVins;
};

// A full run: the refused 0304 leads to one company job, one proof and one reconnect, after which
// the refused DIDs are read again and the plan's values decode.
TEST_F(MercedesRunTest, authorizesOnceAndReadsTheRefusedDidsAgain) {
    runScan(mercedesProfile(standardRequests()));
    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Readout complete");
    EXPECT_FALSE(state.error) << state.error->text;
    EXPECT_FALSE(state.authorizing);

    // The plan saw both DIDs refused; the profile's 0304 triggered the one authorization and was
    // repeated; 0305, a logging-only read, was read again by the plan afterwards.
    EXPECT_THAT(didsOf(state.responses, true), ElementsAre("F190", "F100", "F154-", "0304-", "0305-", "0305+auth"));
    // F154 appears only in the plan's list; the profile's list keeps 0304's refusal and its
    // repeat.
    EXPECT_THAT(didsOf(state.responses, false), ElementsAre("F190", "F100", "0304-", "0304+auth", "0305"));
    EXPECT_EQ(jobsCreated(), 1);
    EXPECT_EQ(proofsSeen(), 1);
    // Two connections: the authorization closes the first, and the run reconnects.
    EXPECT_EQ(m_gateway.connections(), 2);
    EXPECT_THAT(m_companyVins, ElementsAre(kScriptVin));
    EXPECT_EQ(m_company->routes().back(), "POST " + kJobPath + "/finish") << "the job is completed";

    EXPECT_THAT(state.warnings, Not(Contains(HasSubstr("unavailable"))));
    EXPECT_EQ(finalFields()["Usable capacity"], 0x2A);
    EXPECT_EQ(finalFields()["Module count"], 7);
    EXPECT_EQ(finalFields()["mercedes_authentication_attempted"], true);
    const Json& access = finalFields()["mercedes_access"];
    EXPECT_EQ(access["status"], "authenticated");
    EXPECT_EQ(access["proofAccepted"], true);
    EXPECT_EQ(access["family"], "BMS50");
    EXPECT_THAT(finalFields()["mercedes_readout_details"].items().begin().key(), HasSubstr("BMS/03"));
    const Json& didResponses = finalFields()["mercedes_did_responses"];
    // A positive record carries a null nrc and the same uds text as the first stored response.
    EXPECT_EQ(didResponses[0], (Json{{"targetAddress", "1061"},
                                     {"did", "F190"},
                                     {"positive", true},
                                     {"nrc", nullptr},
                                     {"uds", state.responses[0]["uds"]}}));
    EXPECT_EQ(state.decoded, finalFields()) << "the final decoding replaces the decoded values";
    // The profile's repeated read is the afterAuthentication record with no supplemental key.
    const auto repeated = std::find_if(state.responses.begin(), state.responses.end(), [](const Json& record) {
        return record.value("afterAuthentication", false) && !record.contains("supplemental");
    });
    ASSERT_NE(repeated, state.responses.end());
    EXPECT_EQ(repeated->at("decoding").at("fields").value("Usable capacity", Json()), 0x2A)
        << "the repeated reply is decoded by the plan's rule";

    // The controller keeps the company events merged, later entries winning; the journal keeps each.
    Json merged = Json::object();
    int companyEvents = 0;
    for (const auto& event : events(*m_controller->journal())) {
        if (event["event"] == "mercedes_company_authorization") {
            ++companyEvents;
            // Json::update overwrites existing keys, so a later event's values replace earlier
            // ones, giving the merge the controller must report.
            merged.update(event["data"]);
        }
    }
    // More than one event shows the merge actually combined entries.
    EXPECT_GT(companyEvents, 1);
    EXPECT_EQ(m_controller->mercedesCompanyAuthorization(), merged);
    const auto names = eventNames(*m_controller->journal());
    for (const char* name : {"mercedes_readout_plan", "mercedes_supplemental_read", "mercedes_authentication_step",
                             "mercedes_authentication"}) {
        EXPECT_THAT(names, Contains(name));
    }
    EXPECT_TRUE(logged("Mercedes authentication: Diagnostic authentication completed"));
}

// Neither the stored files nor the log lines may hold the first 12 bytes of the certificate, proof
// or challenge in spaced or plain hex. The first 16 base64 characters of each, and the lease text,
// must also be absent.
TEST_F(MercedesRunTest, noCertificateProofChallengeOrLeaseIsStored) {
    runScan(mercedesProfile(standardRequests()));
    ASSERT_EQ(m_controller->state().status, "Readout complete");
    std::string lines;
    for (const auto& line : m_controller->state().logLines) {
        lines += line + "\n";
    }
    const std::string stored = everythingStored(m_dir.path()) + lines;
    for (const QByteArray& secret : {m_script.certificate, m_script.proof, m_script.challenge}) {
        const QByteArray window = secret.left(12);
        EXPECT_THAT(stored, Not(HasSubstr(spacedHex(window))));
        EXPECT_THAT(stored, Not(HasSubstr(hexBytes(window))));
        EXPECT_THAT(stored, Not(HasSubstr(secret.toBase64().left(16).toStdString())));
    }
    EXPECT_THAT(stored, Not(HasSubstr(FakeCompanyService::kLease)));
}

TEST_F(MercedesRunTest, aShortBatteryControllerVinStartsNoPlanAndAuthorizesWithTheOperatorsVin) {
    // The controller answers a 16-byte VIN: no plan, and the authentication finds no VIN to match.
    m_gateway.respond(kBattery, hex("22 F1 90"), hex("62 F1 90") + QByteArray(kScriptVin).left(16));
    // The operator's VIN is given, and it is the VIN the company is asked with.
    runScan(mercedesProfile(standardRequests()), kScriptVin);
    const auto& state = m_controller->state();
    EXPECT_THAT(didsOf(state.responses, true), IsEmpty());
    EXPECT_THAT(eventNames(*m_controller->journal()), Not(Contains("mercedes_readout_plan")));
    EXPECT_THAT(m_companyVins, ElementsAre(kScriptVin));
    EXPECT_EQ(test::failureText(state.error), "MercedesAuthenticationException(vehicleIdentityMismatch)");
    // The failed authentication releases the job with DELETE instead of finishing it.
    EXPECT_EQ(m_company->routes().back(), "DELETE " + kJobPath) << "the job is released";
}

/// Names a parameterised case by its `name`.
struct CaseName {
    // Used as the name generator for every parameterised suite here.
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// arrange changes the gateway or company before the run, and warning is the text after the
// partial-readout prefix. dids is the expected profile list, and channelClosed says whether the
// closed-channel line must be logged. companyCode, when set, is the expected company error code.
struct AuthorizationFailure {
    std::string name;
    std::function<void(sim::DoipGatewaySimulator& gateway, FakeCompanyService& company)> arrange;
    std::string warning;
    std::vector<std::string> dids;
    int connections;
    bool channelClosed;
    std::optional<std::string> companyCode{};
};

// Lets gtest print a failing case by its name.
void PrintTo(const AuthorizationFailure& c, std::ostream* out) {
    *out << c.name;
}

class MercedesAuthorizationFailureTest : public MercedesRunTest,
                                         public ::testing::WithParamInterface<AuthorizationFailure> {};

TEST_P(MercedesAuthorizationFailureTest, keepsThePartialReadout) {
    const auto& c = GetParam();
    c.arrange(m_gateway, *m_company);
    // The plan is disabled, so only the profile's four reads run and no battery values come from
    // the plan.
    runScan(mercedesProfile(standardRequests(), Json{{"enabled", false}}));
    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Readout complete");
    EXPECT_FALSE(state.error) << state.error->text;
    EXPECT_FALSE(state.authorizing);
    EXPECT_THAT(state.warnings, Contains("BMS access unavailable; continuing the partial readout: " + c.warning));
    EXPECT_EQ(didsOf(state.responses, false), c.dids);
    EXPECT_EQ(m_gateway.connections(), c.connections);
    EXPECT_EQ(logged("Optional authentication channel closed; retaining confirmed vehicle readings."), c.channelClosed);
    EXPECT_FALSE(finalFields().contains("mercedes_access")) << "no battery values were read";
    EXPECT_EQ(state.decoded, finalFields());
    // A company error is expected only for the failure raised by the company service.
    EXPECT_EQ(m_controller->companyError(),
              c.companyCode ? std::optional(MercedesCompanyException::messageFor(*c.companyCode)) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, MercedesAuthorizationFailureTest,
                         ::testing::Values(
                             // Before the close: the same connection reads on.
                             AuthorizationFailure{"unknownControllerIdentity",
                                                  [](sim::DoipGatewaySimulator& gateway, FakeCompanyService&) {
                                                      // A different F100 identity is refused as an
                                                      // unsupported BMS, and the first connection reads
                                                      // on.
                                                      gateway.respond(kBattery, hex("22 F1 00"),
                                                                      hex("62 F1 00 00 11 22 33"));
                                                  },
                                                  "MercedesAuthenticationException(unsupportedBmsIdentity)",
                                                  {"F190", "F100", "0304-", "0305-"},
                                                  1,
                                                  false},
                             // Between the close and the reconnect: the reading stops with what was read.
                             AuthorizationFailure{"companyRefusesTheJob",
                                                  [](sim::DoipGatewaySimulator&, FakeCompanyService& company) {
                                                      // The company answers job creation with 403, so the
                                                      // authorization fails after the channel was closed
                                                      // and 0305 is never read.
                                                      company.queued["POST /v1/jobs"] = {
                                                          FakeCompanyService::Step::answer(403,
                                                                                           R"({"error":"forbidden"})")};
                                                  },
                                                  "MercedesCompanyException(forbidden)",
                                                  {"F190", "F100", "0304-"},
                                                  1,
                                                  true,
                                                  "forbidden"}),
                         CaseName());

TEST_F(MercedesRunTest, aFullDiskDuringTheAuthorizationDoesNotEndTheAccess) {
    // beginTest creates the journal first, so the write fault can be installed before the run.
    drive(m_controller->beginTest(Json{{"brand", "Mercedes-Benz"}}));
    const auto journal = m_controller->journal();
    const FileSystemError failure("No space left on device", journal->eventsFile().string());
    // Company events, authentication steps and result, and the repeated read's record all fail.
    journal->setWriteFault([this, &journal, failure](const std::filesystem::path& file) {
        // Only events-file writes made while authorizing fail, so earlier and later journal writes
        // go through.
        if (file == journal->eventsFile() && m_controller->state().authorizing) {
            throw failure;
        }
    });
    runScan(mercedesProfile(standardRequests()));
    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Readout complete");
    EXPECT_FALSE(state.error) << state.error->text;
    EXPECT_EQ(finalFields().value("mercedes_access", Json()).value("status", Json()), "authenticated");
    EXPECT_THAT(didsOf(state.responses, false), ElementsAre("F190", "F100", "0304-", "0304+auth", "0305"));
    const auto count = [&state](const std::string& warning) {
        return std::count(state.warnings.begin(), state.warnings.end(), warning);
    };
    // Each kind of warning appears once, although several writes failed.
    EXPECT_EQ(count(std::string("Could not save the local capture: ") + failure.what()), 1);
    EXPECT_EQ(count("Could not save Mercedes authorization history on this computer."), 1);
    EXPECT_THAT(state.warnings, Not(Contains(HasSubstr("BMS access unavailable"))));
    EXPECT_EQ(m_company->routes().back(), "POST " + kJobPath + "/finish") << "the job is completed";
}

TEST_F(MercedesRunTest, aPlanWithAGroupThatCannotBePlacedIsRefusedWhenItLoads) {
    Json plan = readoutPlan();
    // A blank gateway makes the plan fail to load; the run carries on with the profile's reads.
    plan["groups"][0]["gateway"] = " ";
    setPlan(plan);
    runScan(mercedesProfile(Json::array({request("F190"), request("F100")})));
    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Readout complete");
    EXPECT_THAT(didsOf(state.responses, true), IsEmpty());
    EXPECT_THAT(state.warnings, Contains("Additional vehicle data unavailable: FormatException: Readout group "
                                         "gateway is missing or blank."));
    EXPECT_THAT(eventNames(*m_controller->journal()), Not(Contains("mercedes_readout_plan")));
}

TEST_F(MercedesRunTest, aSecondRefusedDidAfterTheAuthorizationStaysProtected) {
    // 0306 stays refused even after authentication, answered with NRC 0x33 from the script.
    m_script.alwaysRefused = {0x0306};
    m_script.protectedNrc = 0x33;
    runScan(mercedesProfile(Json::array({request("F190"), request("F100"), request("0304"), request("0306")}),
                            Json{{"enabled", false}}));
    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Readout complete");
    EXPECT_THAT(state.warnings, Contains("0306 remains protected; continuing the partial readout."));
    // The second refusal does not start another job.
    EXPECT_EQ(jobsCreated(), 1);
}

TEST_F(MercedesRunTest, aStopDuringTheAuthorizationEndsTheRunCancelledWithoutCompletingAJob) {
    // Cancels from the changed signal as soon as the run is authorizing and the Mercedes readout
    // holds credentials, before any proof is sent.
    QObject::connect(m_controller.get(), &ScanController::changed, [this] {
        const auto* mercedes = dynamic_cast<const MercedesReadout*>(m_controller->brandReadout());
        if (m_controller->state().authorizing && mercedes && mercedes->credentials()) {
            m_controller->cancel();
        }
    });
    runScan(mercedesProfile(standardRequests(), Json{{"enabled", false}}));
    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Cancelled — capture retained");
    EXPECT_FALSE(state.authorizing);
    EXPECT_FALSE(state.busy);
    EXPECT_EQ(proofsSeen(), 0);
    EXPECT_THAT(didsOf(state.responses, false), ElementsAre("F190", "F100", "0304-"));
    EXPECT_EQ(m_controller->journal()->capture()["status"], "cancelled");
    EXPECT_FALSE(finalFields().contains("mercedes_authentication_attempted")) << "no battery values";
    EXPECT_THAT(m_company->routes(), Not(Contains("POST " + kJobPath + "/finish")));
}

TEST_F(MercedesRunTest, aLeaseLostDuringAReadFailsTheRunWithTheCompanyFailure) {
    bool lost = false;
    // Returning true leaves the request unanswered by the script. Only the first 22 03 05 is held,
    // while the next heartbeat reply reports the job as queued. The fake clock then advances 15 s
    // from a zero-delay timer, after this callback has returned.
    m_script.beforeAnswer = [this, &lost](DoipSimPeer&, const QByteArray& uds) {
        if (uds != hex("22 03 05") || lost) {
            return false;
        }
        // The read stays unanswered while the next heartbeat finds the job no longer active.
        lost = true;
        m_company->queued["POST " + kJobPath + "/heartbeat"] = {
            FakeCompanyService::Step::answer(200, FakeCompanyService::jobReply(kScriptVin, "queued"))};
        QTimer::singleShot(0, [this] { m_company->clock.advance(15s); });
        return true;
    };
    runScan(mercedesProfile(standardRequests(), Json{{"enabled", false}}));
    const auto& state = m_controller->state();
    EXPECT_TRUE(lost);
    EXPECT_EQ(test::failureText(state.error), "MercedesCompanyException(companyLeaseLostReconnectRequired)");
    EXPECT_EQ(m_controller->companyError(), MercedesCompanyException::messageFor("companyLeaseLostReconnectRequired"));
    EXPECT_EQ(state.status, "Readout interrupted — capture retained");
    EXPECT_EQ(m_company->routes().back(), "DELETE " + kJobPath) << "the job is released";
}

struct ReconnectIdentity {
    std::string name;
    QByteArray identityAfterReconnect;
    std::string error;
};

void PrintTo(const ReconnectIdentity& c, std::ostream* out) {
    *out << c.name;
}

class MercedesReconnectTest : public MercedesRunTest, public ::testing::WithParamInterface<ReconnectIdentity> {};

TEST_P(MercedesReconnectTest, findsTheSameBatteryControllerOrFails) {
    const auto& c = GetParam();
    // The plan's read of 0304 breaks the test's connection; the next connection answers `identity`.
    m_script.beforeAnswer = [this, &c](DoipSimPeer& peer, const QByteArray& uds) {
        // Only on the first connection does the plan's 0304 read drop the link.
        if (m_gateway.connections() == 1 && uds == hex("22 03 04")) {
            peer.closeAbruptly();
            return true;
        }
        // On any later connection the identity read is answered by hand with the case's bytes: an
        // acknowledgement, then the reply from kBattery to 0x0E80.
        if (m_gateway.connections() > 1 && uds == hex("22 F1 00")) {
            peer.sendAck(true, {.source = kBattery, .target = 0x0E80}, 0);
            peer.sendDiagnostic({.source = kBattery, .target = 0x0E80}, c.identityAfterReconnect);
            return true;
        }
        return false;
    };
    // 0100 answers on every connection, so it is read only if the run gets past the identity
    // check.
    m_gateway.respond(kBattery, hex("22 01 00"), hex("62 01 00 01"));
    runScan(mercedesProfile(Json::array({request("F190"), request("F100"), request("0100")})));
    const auto& state = m_controller->state();
    EXPECT_EQ(m_gateway.connections(), 2);
    EXPECT_EQ(test::failureText(state.error).value_or(""), c.error);
    // The profile list holds F190, F100 and 0100 when the identity matches, and stops at two
    // entries when it changes.
    EXPECT_EQ(didsOf(state.responses, false).size(), c.error.empty() ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MercedesReconnectTest,
                         ::testing::Values(ReconnectIdentity{"sameController", hex("62 F1 00 00 A0 13 07"), ""},
                                           ReconnectIdentity{"otherController", hex("62 F1 00 00 A0 13 08"),
                                                             "Bad state: Vehicle VIN or BMS identity changed after "
                                                             "reconnect."}),
                         CaseName());

struct PlanHash {
    std::string name;
    std::optional<std::string> planSha256; ///< "stored": the hash of the plan file's bytes
    bool planFileExists;
    std::string warning;
};

void PrintTo(const PlanHash& c, std::ostream* out) {
    *out << c.name;
}

class MercedesPlanHashTest : public MercedesRunTest, public ::testing::WithParamInterface<PlanHash> {};

TEST_P(MercedesPlanHashTest, decidesWhetherThePlanRuns) {
    const auto& c = GetParam();
    // Unusual spacing: the hash is of the stored bytes, not of the parsed plan.
    const std::string planText = "{ \"groups\" :\n  " + dumpCompact(readoutPlan()["groups"]) + " }\n";
    const auto file = m_dir / "spaced_readouts.json";
    // The file is written only when the case has one, but the loader always points at it.
    if (c.planFileExists) {
        writeFileAtomically(file, planText);
    }
    m_controller->setReadoutPlanLoader([file] { return loadMercedesReadoutPlan(file); });
    Json readouts{{"enabled", true}, {"platform", "EVA2"}};
    if (c.planSha256) {
        // "stored" hashes the exact text written; any other value is used as given.
        readouts["planSha256"] = *c.planSha256 == "stored" ? sha256Hex(QByteArray::fromStdString(planText))
                                                           : *c.planSha256;
    }
    runScan(mercedesProfile(Json::array({request("F190"), request("F100")}), readouts));
    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Readout complete");
    if (c.warning.empty()) {
        EXPECT_THAT(didsOf(state.responses, true), Not(IsEmpty()));
        EXPECT_THAT(state.warnings, Not(Contains(HasSubstr("Additional vehicle data unavailable"))));
    } else {
        EXPECT_THAT(didsOf(state.responses, true), IsEmpty());
        EXPECT_THAT(state.warnings, Contains(HasSubstr(c.warning)));
    }
}

// Without a hash the plan runs, and with a hash of the stored bytes it also runs. A different hash
// or a missing file skips the plan with a warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, MercedesPlanHashTest,
    ::testing::Values(PlanHash{"noHashInTheProfile", std::nullopt, true, ""},
                      PlanHash{"hashOfTheStoredBytes", "stored", true, ""},
                      PlanHash{"anotherHash", std::string(64, 'a'), true,
                               "Additional vehicle data unavailable: Bad state: Mercedes source plan hash does not "
                               "match this profile."},
                      PlanHash{"noPlanFile", std::nullopt, false, "Additional vehicle data unavailable: "}),
    CaseName());

struct FinalKeys {
    std::string name;
    Json readouts;
    bool batteryValues;
};

void PrintTo(const FinalKeys& c, std::ostream* out) {
    *out << c.name;
}

class MercedesFinalKeysTest : public MercedesRunTest, public ::testing::WithParamInterface<FinalKeys> {};

TEST_P(MercedesFinalKeysTest, comeOnlyWithBatteryValues) {
    const auto& c = GetParam();
    // Readable without authentication: the plan's values are the only battery values.
    m_script.protectedReplies.clear();
    m_gateway.respond(kBattery, hex("22 03 04"), hex("62 03 04 2A"));
    m_gateway.respond(kBattery, hex("22 03 05"), hex("62 03 05 07"));
    runScan(mercedesProfile(Json::array({request("F190"), request("F100")}), c.readouts));
    const auto& state = m_controller->state();
    ASSERT_TRUE(m_controller->mercedesFinalDecoding());
    for (const char* key : {"mercedes_authentication_attempted", "mercedes_access", "mercedes_readout_details",
                            "mercedes_did_responses"}) {
        // The four Mercedes keys appear only when the plan produced battery values.
        EXPECT_EQ(finalFields().contains(key), c.batteryValues) << key;
    }
    EXPECT_EQ(state.decoded, finalFields()) << "the final decoding replaces the decoded values";
    EXPECT_EQ(m_controller->hasBatteryValues(), c.batteryValues);
    if (c.batteryValues) {
        // No authorization was needed, so access is recorded as not requested and optional.
        EXPECT_EQ(finalFields()["mercedes_access"], (Json{{"status", "notRequested"}, {"optional", true}}));
    }
    // Neither case contacts the company for a job.
    EXPECT_EQ(jobsCreated(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MercedesFinalKeysTest,
                         ::testing::Values(FinalKeys{"planValues", Json{{"enabled", true}, {"platform", "EVA2"}}, true},
                                           FinalKeys{"identitiesOnly", Json{{"enabled", false}}, false}),
                         CaseName());

// The error text a dropped connection produces.
constexpr const char* kConnectionLost = "DoipException: Vehicle closed TCP connection.";

struct BrokenBatteryRead {
    std::string name;
    Json readouts;
    std::optional<std::string> error;
};

void PrintTo(const BrokenBatteryRead& c, std::ostream* out) {
    *out << c.name;
}

class MercedesBrokenReadTest : public MercedesRunTest, public ::testing::WithParamInterface<BrokenBatteryRead> {};

TEST_P(MercedesBrokenReadTest, keepsTheReadoutOnlyWhenThePlanGaveValues) {
    const auto& c = GetParam();
    m_script.protectedReplies.clear();
    m_gateway.respond(kBattery, hex("22 03 04"), hex("62 03 04 2A"));
    m_gateway.respond(kBattery, hex("22 03 05"), hex("62 03 05 07"));
    // The link drops when 0100 is requested, so 0101 is never reached.
    m_script.beforeAnswer = [](DoipSimPeer& peer, const QByteArray& uds) {
        if (uds == hex("22 01 00")) {
            peer.closeAbruptly();
            return true;
        }
        return false;
    };
    runScan(
        mercedesProfile(Json::array({request("F190"), request("F100"), request("0100"), request("0101")}), c.readouts));
    const auto& state = m_controller->state();
    EXPECT_EQ(test::failureText(state.error), c.error);
    // Only F190 and F100 reach the profile list in both cases.
    EXPECT_EQ(didsOf(state.responses, false), (std::vector<std::string>{"F190", "F100"}));
    // With plan values, the drop is logged and tolerated; without them, it fails the run.
    EXPECT_EQ(logged("Optional BMS read stopped; retaining confirmed vehicle readings."), !c.error);
    if (!c.error) {
        EXPECT_EQ(state.status, "Readout complete");
        // The tolerated drop is kept as an observation naming 0100 and the connection-lost text.
        const auto found = std::find_if(state.observations.begin(), state.observations.end(),
                                        [](const Json& item) { return item.contains("optionalBmsReadUnavailable"); });
        ASSERT_NE(found, state.observations.end());
        EXPECT_EQ((*found)["optionalBmsReadUnavailable"], "0100");
        EXPECT_EQ((*found)["reason"], kConnectionLost);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MercedesBrokenReadTest,
    ::testing::Values(BrokenBatteryRead{"afterPlanValues", Json{{"enabled", true}, {"platform", "EVA2"}}, std::nullopt},
                      BrokenBatteryRead{"withoutPlan", Json{{"enabled", false}}, std::string(kConnectionLost)}),
    CaseName());

} // namespace
} // namespace kelvara
