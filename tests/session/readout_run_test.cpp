/*
 * Drives the scan controller through whole readouts against the DoIP gateway simulator loaded with
 * the Volvo scenario, then checks the controller state, the diagnostic journal's capture, events
 * and manifest files, and the scan log. Each fixture test calls runScan, which hands the
 * controller's run task to the fixture's drive loop, so the task has settled before any
 * expectation reads the state. Profiles are either the shipped Volvo profile or that profile with
 * its request list replaced, and a test can give the gateway extra replies per read before the
 * scan starts. The last two suites test the read-plan builder and the merging of decoded fields
 * without a controller.
 */
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/held_secrets.h"
#include "core/hex.h"
#include "core/log_sink.h"
#include "core/json.h"
#include "journal/diagnostic_journal.h"
#include "brands/response_record.h"
#include "sim/doip_gateway_simulator.h"
#include "session/scan_controller_fixture.h"
#include "kit/failure_text.h"
#include "kit/hex_text.h"
#include "kelvara_build_paths.h"
#include "kit/simulated_vin.h"
#include "kit/source_tree_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace kelvara {
namespace {

using test::hex;
using test::kSimulatedVin;
using test::sourceTreeJson;
using test::vehicleReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A well-formed VIN that differs from kSimulatedVin, used both as an operator VIN and as a second
// vehicle's reply.
constexpr const char* kMismatchedVin = "YV1XZK9V0RA000002";
// Logical address that every read targets here; the journal records it as targetAddress and the
// scan log shows it as 0x1a01.
constexpr int kBatteryController = 0x1A01;

DiagnosticProfile shippedVolvoProfile() {
    return DiagnosticProfile(sourceTreeJson("assets/profiles/volvo_cma.json"));
}

// Keeps every other part of the shipped profile and replaces only its requests, one per DID in the
// given order, each labelled "DID " plus its text, so a test picks exactly which reads run.
DiagnosticProfile profileWithDids(std::vector<std::string> dids) {
    Json profile = sourceTreeJson("assets/profiles/volvo_cma.json");
    Json requests = Json::array();
    for (const auto& did : dids) {
        requests.push_back(Json{{"did", did}, {"label", "DID " + did}});
    }
    profile["requests"] = requests;
    return DiagnosticProfile(profile);
}

// Lists the did field of each recorded response in record order, so the read order can be compared
// with ElementsAre.
std::vector<std::string> readDidsOf(const Json& responses) {
    std::vector<std::string> dids;
    for (const auto& record : responses) {
        dids.push_back(record["did"]);
    }
    return dids;
}

class ReadoutRunTest : public test::ScanControllerFixture {
protected:
    // The base SetUp runs first so the logger and controller exist; the simulator then loads the
    // Volvo scenario that the reads are answered from.
    void SetUp() override {
        ScanControllerFixture::SetUp();
        m_gateway.loadScenario(sourceTreeJson("assets/sim/volvo_cma.json"));
    }

    // An empty vin leaves the VIN to be read from the vehicle; drive also lets any retry pause
    // elapse on the manual clock until the task settles.
    void runScan(const std::string& vin, const DiagnosticProfile& profile) {
        drive(m_controller->run(vin, m_gateway.options(), profile, kBatteryController));
    }

    sim::DoipGatewaySimulator m_gateway;
};

// The shipped profile yields ten reads in a fixed order that starts with the VIN; the run must end
// without error, release its client, and leave identical responses and decoded fields in memory
// and in the capture file.
TEST_F(ReadoutRunTest, aFullVolvoReadoutDecodesTheBatteryAndRecordsEveryReply) {
    runScan("", shippedVolvoProfile());
    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Readout complete");
    EXPECT_FALSE(state.error) << state.error->text;
    EXPECT_FALSE(state.busy);
    EXPECT_TRUE(state.connectionEstablished);
    // The client is released once the readout completes, even though the connection was
    // established.
    EXPECT_FALSE(m_controller->client());
    EXPECT_EQ(state.totalReads, 10);
    EXPECT_EQ(state.completedReads, 10);
    EXPECT_THAT(readDidsOf(state.responses),
                ElementsAre("F190", "496D", "4028", "4802", "4803", "DD01", "4907", "4908", "49A1", "4945"));
    EXPECT_EQ(state.decoded["vin"], kSimulatedVin);
    EXPECT_TRUE(m_controller->hasBatteryValues());
    EXPECT_TRUE(state.warnings.empty());

    const Json& first = state.responses[0];
    EXPECT_EQ(first["did"], "F190");
    EXPECT_EQ(first["targetAddress"], "1A01");
    EXPECT_EQ(first["label"], "VIN");
    EXPECT_EQ(first["positive"], true);
    EXPECT_TRUE(first["nrc"].is_null());
    EXPECT_THAT(first["uds"].get<std::string>(), testing::StartsWith("62 F1 90 59 56 31"));
    EXPECT_THAT(first["data"].get<std::string>(), testing::StartsWith("59 56 31"));
    // The second reply records one pending answer before its result; the manifest is expected to
    // mention pending as well.
    EXPECT_EQ(state.responses[1]["pendingCount"], 1);

    const auto journal = m_controller->journal();
    ASSERT_TRUE(journal->isFinished());
    const Json capture = parseJson(readFile(journal->captureFile()), "capture");
    EXPECT_EQ(capture["status"], "complete");
    EXPECT_EQ(capture["responses"], state.responses);
    EXPECT_EQ(capture["decoded"], state.decoded);
    EXPECT_EQ(capture["expectedVin"], "");
    EXPECT_EQ(capture["connection_phase"], "active");
    const std::string events = readFile(journal->eventsFile());
    // Counts occurrences of the quoted event name, searching on from one past each hit; one event
    // per read, so ten reads must give ten.
    std::size_t udsEvents = 0;
    for (auto at = events.find("\"uds_response\""); at != std::string::npos;
         at = events.find("\"uds_response\"", at + 1)) {
        ++udsEvents;
    }
    EXPECT_EQ(udsEvents, 10u);
    EXPECT_EQ(journal->fields()["vin"], kSimulatedVin);
    EXPECT_EQ(journal->fields()["targetAddress"], kBatteryController);
    EXPECT_THAT(readFile(journal->manifestFile()), HasSubstr("\"pending\""));
    // The target address appears in the scan log as lower-case hex.
    EXPECT_TRUE(logged("; target=0x1a01"));
}

// Neither DID gets a positive reply: the run ends in error but keeps both negative records,
// reports the first one's NRC, and marks the capture failed.
TEST_F(ReadoutRunTest, repliesThatAreAllNegativeFailTheReadoutAndKeepTheCapture) {
    runScan("", profileWithDids({"1234", "5678"}));
    const auto& state = m_controller->state();
    EXPECT_EQ(test::failureText(state.error),
              "Bad state: The connection completed but none of the requested DIDs returned a positive "
              "response. Inspect the raw capture.");
    EXPECT_EQ(state.status, "Readout interrupted — capture retained");
    EXPECT_EQ(state.responses.size(), 2u);
    EXPECT_EQ(state.responses[0]["nrc"], 0x31);
    EXPECT_EQ(m_controller->journal()->capture()["status"], "failed");
    EXPECT_FALSE(state.busy);
}

/// Every 8-byte piece of `secret` in each form a text carries bytes in: as they are, and as hex
/// pairs, joined or spaced, in either case.
std::vector<std::string> piecesOf(const std::string& secret) {
    // Slides one byte at a time, so the 24-byte secret below gives 17 windows of the 8 bytes named
    // above; each window is kept raw, as spaced hex and as joined hex, and each of those also
    // lower-cased, six forms per window.
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at + kHeldSecretMinimumSize <= secret.size(); ++at) {
        const QByteArray piece = QByteArray::fromStdString(secret.substr(at, kHeldSecretMinimumSize));
        const std::string spaced = spacedHex(piece);
        const std::string joined = piece.toHex().toUpper().toStdString();
        for (const std::string& form : {piece.toStdString(), spaced, joined}) {
            pieces.push_back(form);
            // The lower-cased copy covers lower-case hex output and letters folded in the raw
            // form.
            pieces.push_back(QByteArray::fromStdString(form).toLower().toStdString());
        }
    }
    return pieces;
}

// The car answers reads with long frames that carry a held secret over and over, so that a cut
// anywhere in them (a line's bytes, a received chunk, a read's budget of logged bytes, a read of
// the socket) splits a copy; with copies shifted by 0, 8 and 16 of its 24 bytes, one of them
// leaves 8 bytes or more of the split copy on each side of any cut. No piece of it may be in the
// scan log or in any file the program writes, while a long frame without a secret still shows its
// bytes and size.
TEST_F(ReadoutRunTest, longAnswersCarryingAHeldSecretLeaveNoPieceOfItInTheScanLogOrItsFiles) {
    const std::string secret = "Tog-6q0r4e6r8f5p5s58i6q6";
    // Stays in scope through the scan and every check, so the secret is held while each log line
    // and file is written.
    const HeldSecret held(secret);
    constexpr std::size_t kDataBytes = 70'000; // past a socket read of 64 KiB
    // Whole copies only, after `shift` bytes of no secret: a part the car sends is no secret's.
    const auto repeated = [&secret](std::size_t shift) {
        // Starts with `shift` dots and adds whole copies while another one fits, so the data never
        // exceeds kDataBytes and never ends in a partial copy.
        std::string data(shift, '.');
        while (data.size() + secret.size() <= kDataBytes) {
            data += secret;
        }
        return QByteArray::fromStdString(data);
    };
    // Same size with no secret: byte i is the low byte of i * 7, a pattern the log check at the
    // end can rebuild.
    QByteArray plain(static_cast<qsizetype>(kDataBytes), '\0');
    for (qsizetype i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<char>(i * 7);
    }
    struct Case {
        std::string did;
        QByteArray data;
    };
    // For a cut 3 bytes into a shift-0 copy, the shift-8 copy is cut 19 bytes in and the shift-16
    // copy 11 bytes in, leaving 11 and 13 bytes on either side, both at least 8.
    const Case cases[] = {
        {"4201", repeated(0)},
        {"4202", repeated(8)},
        {"4203", repeated(16)},
        {"4204", plain},
    };
    std::vector<std::string> dids;
    for (const auto& c : cases) {
        // Builds the read request 22 plus the DID's two bytes, and the reply 62 plus those bytes
        // and the case's data, so each DID answers positively with its long payload.
        const QByteArray read = hex("22 " + c.did.substr(0, 2) + " " + c.did.substr(2));
        m_gateway.respond(kBatteryController, read, hex("62 " + c.did.substr(0, 2) + " " + c.did.substr(2)) + c.data);
        dids.push_back(c.did);
    }
    // Only the four long-reply DIDs are read, in the order of the cases.
    runScan("", profileWithDids(dids));
    // Four records mean every long frame arrived and was recorded; otherwise the failure text is
    // printed.
    ASSERT_EQ(m_controller->state().responses.size(), 4u)
        << test::failureText(m_controller->state().error).value_or("");

    const auto& lines = m_controller->state().logLines;
    std::vector<std::pair<std::string, std::string>> written;
    for (const auto& line : lines) {
        written.emplace_back("scan log", line);
    }
    // Every regular file under the temporary support folder is checked, wherever the journal or
    // logger put it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.path())) {
        if (entry.is_regular_file()) {
            written.emplace_back(entry.path().string(), readFile(entry.path()));
        }
    }
    const std::vector<std::string> pieces = piecesOf(secret);
    // Each text is searched for every piece, and any hit fails with the place and the piece.
    for (const auto& [where, text] : written) {
        for (const auto& piece : pieces) {
            EXPECT_EQ(text.find(piece), std::string::npos) << where << " holds " << piece;
        }
    }

    // The plain frame's line shows the payload size, the four address bytes, the 62 42 04 header
    // and then the first 1000 data bytes as spaced hex: 4 + 3 + 70,000 gives 70,007 bytes.
    const std::string shown = "DoIP RX type=8001 payload=(70007 bytes) 1A 01 0E 80 62 42 04 " +
                              spacedHex(plain.first(1000));
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&shown](const std::string& l) { return l.find(shown) != std::string::npos; });
    ASSERT_NE(line, lines.end()) << "the long frame without a secret shows its first bytes";
    // The line is cut and marked with an ellipsis, and its length stays within kLoggedLineBytes
    // plus that mark's three UTF-8 bytes.
    EXPECT_THAT(*line, testing::EndsWith("\u2026"));
    EXPECT_LE(line->size(), kLoggedLineBytes + std::string("\u2026").size());
}

// First run: 496D yields no VIN, so the operator's VIN fills decoded vin and adds a warning;
// second run: the shipped profile decodes the vehicle's own VIN, which differs, and the scan
// stops.
TEST_F(ReadoutRunTest, theOperatorVinStandsInOnlyWhenNoneWasDecodedAndAMismatchStopsTheScan) {
    runScan(kMismatchedVin, profileWithDids({"496D"}));
    EXPECT_EQ(m_controller->state().decoded["vin"], kMismatchedVin);
    EXPECT_THAT(m_controller->state().warnings,
                ElementsAre("VIN supplied by the operator; no matching ECU VIN was decoded."));
    EXPECT_EQ(m_controller->state().status, "Readout complete");

    // Resets the controller so the second run's responses and warnings are its own.
    m_controller->clear();
    // Spaces around the operator VIN are accepted: both the error and the capture show it without
    // them.
    runScan(std::string(" ") + kMismatchedVin + " ", shippedVolvoProfile());
    const auto& state = m_controller->state();
    EXPECT_EQ(test::failureText(state.error), std::string("Bad state: Vehicle VIN ") + kSimulatedVin +
                                                  " does not match selected VIN " + kMismatchedVin +
                                                  ". Scan stopped; raw capture retained.");
    // The VIN read comes first, so the mismatch is found after one reply, which stays recorded.
    EXPECT_EQ(state.responses.size(), 1u) << "the raw reply is kept";
    EXPECT_EQ(m_controller->journal()->capture()["expectedVin"], kMismatchedVin);
    EXPECT_EQ(m_controller->journal()->capture()["status"], "failed");
}

TEST_F(ReadoutRunTest, aStopAtTheFirstReadCheckpointKeepsWhatWasRead) {
    // Cancels from inside the change notification once one read has completed, so the stop lands
    // at the first read checkpoint.
    QObject::connect(m_controller.get(), &ScanController::changed, [this] {
        if (m_controller->state().completedReads == 1) {
            m_controller->cancel();
        }
    });
    runScan("", shippedVolvoProfile());
    const auto& state = m_controller->state();
    EXPECT_EQ(state.status, "Cancelled — capture retained");
    EXPECT_EQ(state.responses.size(), 1u);
    EXPECT_FALSE(state.busy);
    const Json capture = parseJson(readFile(m_controller->journal()->captureFile()), "capture");
    EXPECT_EQ(capture["status"], "cancelled");
    EXPECT_EQ(capture["responses"].size(), 1u);
}

// Each case makes one journal file fail with a full-disk error while the reads run. A failing
// events file loses all ten uds_response events; a failing capture file still ends complete with
// every response, because the final write goes through. Either way the readout completes with one
// warning and the logger's storage error set.
TEST_F(ReadoutRunTest, aFullDiskDuringTheReadsDoesNotEndTheTest) {
    struct Case {
        const char* name;
        // Pointer to the journal member that returns the path made to fail.
        std::filesystem::path (DiagnosticJournal::*file)() const;
        std::size_t udsEvents;
    };
    const Case cases[] = {
        {"response events", &DiagnosticJournal::eventsFile, 0},
        {"read checkpoints", &DiagnosticJournal::captureFile, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opens the journal first so its file paths are known before the fault is installed; the
        // run below writes through that same journal.
        drive(m_controller->beginTest(Json{{"brand", "Volvo"}}, shippedVolvoProfile()));
        const auto journal = m_controller->journal();
        // Calls the chosen member on the journal to get the path that will fail.
        const std::filesystem::path full = (*journal.*c.file)();
        const FileSystemError failure("No space left on device", full.string());
        // Only while the reads run: the start and the end of the attempt are written.
        journal->setWriteFault([this, full, failure](const std::filesystem::path& file) {
            if (file == full && m_controller->state().status.starts_with("Reading ")) {
                throw failure;
            }
        });
        runScan("", shippedVolvoProfile());

        const auto& state = m_controller->state();
        EXPECT_EQ(state.status, "Readout complete");
        EXPECT_FALSE(state.error) << state.error->text;
        EXPECT_EQ(state.completedReads, 10);
        // Only one warning even though every read checkpoint failed, so repeated storage failures
        // are reported once.
        EXPECT_THAT(state.warnings, ElementsAre(std::string("Could not save the local capture: ") + failure.what()));
        EXPECT_EQ(m_logger.storageError(), failure.what());
        const Json capture = parseJson(readFile(journal->captureFile()), "capture");
        EXPECT_EQ(capture["status"], "complete");
        EXPECT_EQ(capture["responses"], state.responses);
        const std::string events = readFile(journal->eventsFile());
        std::size_t udsEvents = 0;
        for (auto at = events.find("\"uds_response\""); at != std::string::npos;
             at = events.find("\"uds_response\"", at + 1)) {
            ++udsEvents;
        }
        EXPECT_EQ(udsEvents, c.udsEvents);
    }
}

// Both starts are refused before any reads run: a malformed VIN is rejected, and a discovery still
// running keeps the controller busy, so a second scan cannot start.
TEST_F(ReadoutRunTest, theStartChecksThrowToTheCaller) {
    EXPECT_EQ(test::runSyncError(m_controller->run("NOT A VIN", m_gateway.options(), shippedVolvoProfile(), 0x1A01)),
              "FormatException: Enter a valid 17-character VIN or leave it blank to read from the vehicle.");
    // The discovery stays pending until cancelled, which holds the controller in its running
    // state.
    m_discovery.waitForCancel = true;
    auto discovery = m_controller->discover({"127.0.0.1"}, "127.0.0.1", 13400, 2);
    test::spinEventLoop();
    EXPECT_EQ(test::runSyncError(m_controller->run("", m_gateway.options(), shippedVolvoProfile(), 0x1A01)),
              "Bad state: A scan is already running.");
    // Cancelling releases the waiting discovery; its task then ends with the cancellation error,
    // which is consumed here.
    m_controller->cancel();
    (void)test::runSyncError(std::move(discovery));
}

// With the vin-gateway-pin policy and TLS on, enrolment needs exactly one distinct VIN from
// replies at the vehicle IP with the default entity address; an operator VIN skips discovery.
// Every case ends in some error, but only in the enrolled cases is it not the enrolment error.
TEST_F(ReadoutRunTest, pinEnrolmentNeedsExactlyOneVinFromTheGatewayAtTheVehicleAddress) {
    Json pinned = sourceTreeJson("assets/profiles/volvo_cma.json");
    pinned["doip"]["vehicleCertificatePolicy"] = "vin-gateway-pin";
    const DiagnosticProfile profile(pinned);
    auto options = m_gateway.options();
    options.useTls = true;
    // A short connect timeout limits how long the enrolled cases wait once they get past
    // enrolment.
    options.connectTimeout = DoipSeconds(0.2);
    const std::string ip = options.vehicleIp;
    constexpr const char* kEnrolment = "DoipException: One vehicle VIN is required before TLS certificate enrolment.";
    struct Case {
        const char* name;
        std::string operatorVin;
        std::vector<DoipVehicle> replies;
        bool enrolled;
        std::size_t discoveries;
    };
    // Cases that are not enrolled: no reply, two different VINs, or replies only from another IP
    // or from entity 0x1001 rather than the default 0x1059.
    const std::vector<Case> cases{
        {"no reply", "", {}, false, 1},
        {"two vehicles", "", {vehicleReply(ip, kSimulatedVin), vehicleReply(ip, kMismatchedVin)}, false, 1},
        {"only other addresses or entities",
         "",
         {vehicleReply("169.254.1.1", kSimulatedVin), vehicleReply(ip, kSimulatedVin, 0x1001)},
         false,
         1},
        {"one VIN twice", "", {vehicleReply(ip, kSimulatedVin), vehicleReply(ip, kSimulatedVin)}, true, 1},
        {"a valid operator VIN", kSimulatedVin, {}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_controller->clear();
        m_discovery.calls.clear();
        m_discovery.replies = c.replies;
        drive(m_controller->run(c.operatorVin, options, profile, kBatteryController));
        ASSERT_TRUE(m_controller->state().error);
        if (c.enrolled) {
            EXPECT_NE(m_controller->state().error->text, kEnrolment);
        } else {
            EXPECT_EQ(m_controller->state().error->text, kEnrolment);
        }
        ASSERT_EQ(m_discovery.calls.size(), c.discoveries);
        if (c.discoveries > 0) {
            // The identification goes to the vehicle IP and then the link-local broadcast, with a
            // 2 s timeout.
            EXPECT_THAT(m_discovery.calls[0].destinations, ElementsAre(ip, "169.254.255.255"));
            EXPECT_EQ(m_discovery.calls[0].timeout, DoipSeconds(2.0));
        }
    }
}

// The controller may go (the window closes) while the gateway's VIN is asked for; the pin
// enrolment then touches nothing of it when the answer comes (the sanitizer build would report it).
TEST_F(ReadoutRunTest, pinEnrolmentTouchesNothingOfAControllerGoneWhileDiscoveryWaits) {
    Json pinned = sourceTreeJson("assets/profiles/volvo_cma.json");
    pinned["doip"]["vehicleCertificatePolicy"] = "vin-gateway-pin";
    auto options = m_gateway.options();
    options.useTls = true;
    m_discovery.replies = {vehicleReply(options.vehicleIp, kSimulatedVin)};
    // The gate holds back the discovery answer until it is resolved, leaving time to destroy the
    // controller while the call waits.
    m_discovery.gate = Deferred<>();
    auto run = m_controller->run("", options, DiagnosticProfile(pinned), kBatteryController);
    // Waits until the discovery call has been made, so the controller is destroyed exactly while
    // it waits.
    ASSERT_TRUE(test::waitUntil([&] { return m_discovery.calls.size() == 1; }));
    m_controller.reset();
    m_discovery.gate->resolve();
    // The run task is held here, not by the controller, and must still settle after the late
    // answer.
    EXPECT_TRUE(test::waitUntil([&] { return run.isReady(); }));
}

// The VIN DID goes first whatever its position, its text is upper-cased, disabled requests are
// dropped, and the target comes from target or targetAddress, otherwise from the address passed
// in; a request without a label displays its DID.
TEST(ReadPlan, readsTheVinFirstLeavesDisabledReadsOutAndResolvesTargets) {
    const DiagnosticProfile profile(Json{{"id", "p"},
                                         {"brand", "Volvo"},
                                         {"models", {"EX30"}},
                                         {"requests",
                                          {{{"did", "0100"}, {"target", "1B02"}},
                                           {{"did", "f190"}, {"label", "VIN"}},
                                           {{"did", "0300"}, {"enabled", false}},
                                           {{"did", "0200"}, {"targetAddress", "1C03"}, {"publish", false}}}}});
    const auto plan = buildReadPlan(profile, 0x1A01);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].didText, "F190");
    EXPECT_EQ(plan[0].target, 0x1A01);
    EXPECT_EQ(plan[0].displayLabel(), "VIN");
    EXPECT_EQ(plan[1].didText, "0100");
    EXPECT_EQ(plan[1].target, 0x1B02);
    EXPECT_EQ(plan[1].displayLabel(), "0100");
    EXPECT_EQ(plan[2].target, 0x1C03);
    EXPECT_FALSE(plan[2].publish);
}

// Lists are appended to, finite numbers replace the old value, and NaN or infinity are not added.
TEST(DecodedMerge, joinsListsDropsNonFiniteNumbersAndReplacesTheRest) {
    Json decoded{{"cells", {1.0, 2.0}}, {"soc", 50.0}};
    mergeDecodedFields(decoded, Json{{"cells", {3.0}},
                                     {"soc", 51.0},
                                     {"bad", std::numeric_limits<double>::quiet_NaN()},
                                     {"worse", std::numeric_limits<double>::infinity()}});
    EXPECT_EQ(decoded, (Json{{"cells", {1.0, 2.0, 3.0}}, {"soc", 51.0}}));
}

} // namespace
} // namespace kelvara
