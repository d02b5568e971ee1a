#include "core/atomic_file.h"
#include "core/error.h"
#include "journal/diagnostic_journal.h"
#include "session/scan_controller_fixture.h"
#include "kit/failure_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::vehicleReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kEnteredVin = "YV1XZK9V0RA000001";

std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

class ControllerTest : public test::ScanControllerFixture {
protected:
    void begin() {
        test::runSync(m_controller->beginTest(Json{{"brand", "Volvo"}, {"model", "EX30"}, {"vin", kEnteredVin}}));
    }
};

TEST_F(ControllerTest, theScanLogKeepsTheLast1500RedactedLinesAndMirrorsThemIntoTheJournal) {
    begin();
    for (int line = 0; line <= 1500; ++line) {
        m_controller->log("line " + std::to_string(line));
    }
    m_controller->log("Authorization: Bearer abc.def.ghi");
    const auto& lines = m_controller->state().logLines;
    ASSERT_EQ(lines.size(), 1500u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_THAT(lines.back(), Not(HasSubstr("abc.def.ghi")));
    EXPECT_THAT(readFile(m_controller->journal()->traceFile()), HasSubstr("line 0"));
    EXPECT_EQ(m_notifications, 2 + 1502) << "clear and beginTest, then every line";
}

TEST_F(ControllerTest, cancelFansOutOnceAndASecondCancelDoesNothing) {
    std::vector<std::string> events;
    m_discovery.waitForCancel = true;
    m_discovery.events = &events;
    QObject::connect(m_controller.get(), &ScanController::changed, [&] { events.push_back("changed"); });
    auto discovery = m_controller->discover({"127.0.0.1"}, "127.0.0.1", 13400, 2);
    test::spinEventLoop();
    ASSERT_TRUE(m_controller->state().busy);
    events.clear();
    const int before = m_notifications;

    m_controller->cancel();
    EXPECT_EQ(m_controller->state().status, "Stopping");
    EXPECT_THAT(events, ElementsAre("discovery cancel", "changed"));
    m_controller->cancel();
    EXPECT_EQ(m_notifications, before + 1);
    EXPECT_EQ(m_controller->state().status, "Stopping");

    EXPECT_EQ(test::runSyncError(std::move(discovery)), "DoipException: Vehicle discovery cancelled.");
    EXPECT_EQ(m_controller->state().status, "Discovery cancelled");
    EXPECT_FALSE(m_controller->state().busy);
    EXPECT_EQ(m_controller->journal()->capture()["status"], "cancelled");
}

TEST_F(ControllerTest, clearKeepsAnOpenJournalDropsAFinishedOneAndWaitsWhileBusy) {
    begin();
    m_controller->log("kept?");
    const auto journal = m_controller->journal();
    m_controller->clear();
    EXPECT_EQ(m_controller->journal(), journal);
    EXPECT_TRUE(m_controller->state().logLines.empty());
    EXPECT_EQ(m_controller->state().status, "Ready");

    test::runSync(m_controller->finishAttempt());
    EXPECT_EQ(journal->capture()["status"], "complete");
    EXPECT_EQ(m_controller->journal(), journal) << "the test id stays readable";
    m_controller->clear();
    EXPECT_FALSE(m_controller->journal());

    m_discovery.waitForCancel = true;
    auto discovery = m_controller->discover({"127.0.0.1"}, "127.0.0.1", 13400, 2);
    test::spinEventLoop();
    m_controller->log("during discovery");
    m_controller->clear();
    EXPECT_EQ(m_controller->state().status, "Finding vehicle");
    EXPECT_EQ(m_controller->state().logLines.size(), 1u);
    m_controller->cancel();
    (void)test::runSyncError(std::move(discovery));
}

TEST_F(ControllerTest, beginTestRefusesWhileBusyAndInterruptsAnUnfinishedAttempt) {
    begin();
    const auto first = m_controller->journal();
    begin();
    EXPECT_EQ(first->capture()["status"], "interrupted");
    EXPECT_NE(m_controller->journal(), first);

    m_discovery.waitForCancel = true;
    auto discovery = m_controller->discover({"127.0.0.1"}, "127.0.0.1", 13400, 2);
    test::spinEventLoop();
    EXPECT_EQ(test::runSyncError(m_controller->beginTest(Json::object())),
              "Bad state: A diagnostic operation is already running.");
    EXPECT_EQ(test::runSyncError(m_controller->discover({}, "", 13400, 2)),
              "Bad state: A diagnostic operation is already running.");
    m_controller->cancel();
    (void)test::runSyncError(std::move(discovery));
}

TEST_F(ControllerTest, finishAttemptWithoutAStatusSaysCompleteCancelledOrFailed) {
    struct Case {
        bool cancel;
        bool fail;
        const char* status;
    };
    for (const Case c : {Case{false, false, "complete"}, Case{true, false, "cancelled"}, Case{false, true, "failed"}}) {
        SCOPED_TRACE(c.status);
        m_controller->clear();
        begin();
        if (c.cancel) {
            m_controller->cancel();
        }
        if (c.fail) {
            m_controller->recordFailure(std::make_exception_ptr(StateError("broken")));
        }
        const auto journal = m_controller->journal();
        test::runSync(m_controller->finishAttempt());
        EXPECT_EQ(journal->capture()["status"], c.status);
        test::runSync(m_controller->finishAttempt()); // a finished journal stays as it is
        EXPECT_EQ(journal->capture()["status"], c.status);
    }
    m_controller->clear();
    test::runSync(m_controller->finishAttempt()); // no journal: nothing
}

TEST_F(ControllerTest, recordFailureKeepsRedactedTextsAndTheTypeName) {
    begin();
    m_controller->recordFailure(std::make_exception_ptr(StateError("login password=hunter2 refused")), "at frame 1");
    const auto& state = m_controller->state();
    ASSERT_TRUE(state.error);
    EXPECT_THAT(state.error->text, HasSubstr("Bad state: login password="));
    EXPECT_THAT(state.error->text, Not(HasSubstr("hunter2")));
    EXPECT_EQ(state.errorType, "StateError");
    EXPECT_EQ(state.stackTrace, "at frame 1");
    const Json snapshot = m_controller->snapshot();
    EXPECT_EQ(snapshot["error"], state.error->text);
    EXPECT_EQ(snapshot["error_type"], "StateError");
    EXPECT_THAT(readFile(*m_logger.appLogFile()), HasSubstr("[E] Diagnostic attempt failed"));
}

TEST_F(ControllerTest, aFailureWithoutStackTraceRecordsNone) {
    begin();
    m_controller->recordFailure(std::make_exception_ptr(StateError("refused")));
    EXPECT_FALSE(m_controller->state().stackTrace);
    EXPECT_TRUE(m_controller->snapshot()["stack_trace"].is_null());
    const std::string log = readFile(*m_logger.appLogFile());
    EXPECT_THAT(log, HasSubstr("[E] Diagnostic attempt failed"));
    EXPECT_THAT(log, Not(HasSubstr("\n\n")));
}

TEST_F(ControllerTest, discoveryFinishesOnlyTheJournalItOpenedItself) {
    struct Case {
        const char* name;
        bool openJournalFirst;
        std::vector<DoipVehicle> replies;
        bool fail;
        const char* ownStatus; ///< none: the discovery owned no journal
    };
    const std::vector<Case> cases{
        {"no replies", false, {}, false, "discovery_empty"},
        {"a reply", false, {vehicleReply("127.0.0.1", kEnteredVin)}, false, "discovery_complete"},
        {"a failure", false, {}, true, "failed"},
        {"inside an open attempt", true, {vehicleReply("127.0.0.1", kEnteredVin)}, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_controller->clear();
        if (c.openJournalFirst) {
            begin();
        }
        const auto outer = m_controller->journal();
        m_discovery.replies = c.replies;
        m_discovery.failure = c.fail ? std::make_exception_ptr(SocketError("UDP bind failed")) : nullptr;
        std::vector<DoipVehicle> replies;
        if (c.fail) {
            EXPECT_EQ(test::runSyncError(m_controller->discover({"127.0.0.1"}, "127.0.0.1", 13400, 2)),
                      "SocketException: UDP bind failed");
            EXPECT_EQ(test::failureText(m_controller->state().error), "SocketException: UDP bind failed");
        } else {
            replies = test::runSync(m_controller->discover({"127.0.0.1"}, "127.0.0.1", 13400, 2));
        }
        EXPECT_EQ(replies.size(), c.replies.size());
        EXPECT_FALSE(m_controller->state().busy);
        EXPECT_EQ(m_controller->state().status, "Ready");
        const auto journal = m_controller->journal();
        ASSERT_TRUE(journal);
        if (c.ownStatus) {
            EXPECT_TRUE(journal->isFinished());
            EXPECT_EQ(journal->capture()["status"], c.ownStatus);
            EXPECT_EQ(journal->fields()["kind"], "discovery");
        } else {
            EXPECT_EQ(journal, outer);
            EXPECT_FALSE(journal->isFinished());
            EXPECT_EQ(journal->capture()["discovery"][0]["vin"], kEnteredVin);
            test::runSync(m_controller->finishAttempt());
        }
    }
}

TEST_F(ControllerTest, theSnapshotHasItsKeysInOrderAndTheOptionalOnesOnlyWhenSet) {
    EXPECT_THAT(keysOf(m_controller->snapshot()),
                ElementsAre("connection_attempt", "connection_phase", "expectedVin", "cancelled",
                            "connection_established", "error", "error_type", "stack_trace", "decoded", "observations",
                            "warnings", "responses", "completed_reads", "total_reads", "traceFile"));
    const Json idle = m_controller->snapshot();
    EXPECT_TRUE(idle["connection_phase"].is_null());
    EXPECT_EQ(idle["expectedVin"], "");
    EXPECT_TRUE(idle["traceFile"].is_null());

    begin();
    m_controller->journal()->capture()["expectedVin"] = kEnteredVin;
    const Json open = m_controller->snapshot();
    EXPECT_EQ(open["expectedVin"], kEnteredVin);
    EXPECT_EQ(open["traceFile"], m_controller->journal()->traceFile().string());
}

TEST_F(ControllerTest, batteryValuesAreAnythingBeyondVinMileageAndAmbientTemperature) {
    EXPECT_FALSE(m_controller->hasBatteryValues());
    EXPECT_FALSE(m_controller->hasPositiveReads());
    EXPECT_TRUE(m_controller->testMetadata().empty());
    begin();
    EXPECT_EQ(m_controller->testMetadata()["test_id"], m_controller->journal()->testId());
}

TEST_F(ControllerTest, afterDisposeNothingNotifies) {
    m_controller->dispose();
    const int before = m_notifications;
    m_controller->log("quiet");
    m_controller->clear();
    m_controller->cancel();
    EXPECT_EQ(m_notifications, before);
    EXPECT_EQ(m_controller->state().status, "Stopping");
}

} // namespace
} // namespace kelvara
