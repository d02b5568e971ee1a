/*
 * Exercises the controller's connection start-up: connectWithRetry makes up to three attempts
 * within a 35 s budget, pausing between them and, when the source is link-local, running a
 * readiness identification through the scripted discovery after each pause. Clients come from
 * connectAfterRefusals, so the first attempts hit a closed loopback port and later ones reach the
 * simulator, while the manual clock and the beforeAttempt, onPause and onCall hooks decide how
 * much of the budget each step uses. The tests check status sequences, log lines, attempt counts
 * and which failures are retried. The last two tests drive StartupCancellation directly with their
 * own clock and cancel signal.
 */
#include "sim/doip_gateway_simulator.h"
#include "session/scan_controller_fixture.h"
#include "kit/test_certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::vehicleReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kSelectedVin = "YV1XZK9V0RA000001";
constexpr const char* kUnexpectedVin = "YV1XZK9V0RA000002";
constexpr const char* kSelectedVehicleIp = "169.254.10.1";

// A minimal profile with one VIN read; network settings such as subnetMask are passed in through
// `network`.
DiagnosticProfile startupProfile(Json network = Json::object()) {
    return DiagnosticProfile(Json{{"id", "volvo_test"},
                                  {"brand", "Volvo"},
                                  {"models", {"EX30"}},
                                  {"network", network},
                                  {"requests", {{{"did", "F190"}}}}});
}

/// What the controller is asked to reach: a link-local vehicle behind a link-local source, so
/// that the readiness identification runs; the clients themselves reach the simulator.
DoipConnectionOptions selectedOptions(std::string source = "169.254.10.2") {
    DoipConnectionOptions options;
    options.vehicleIp = kSelectedVehicleIp;
    options.sourceIp = std::move(source);
    return options;
}

class StartupTest : public test::ScanControllerFixture {
protected:
    sim::DoipGatewaySimulator m_gateway;
};

// Two refusals, then success: each failed attempt shows the waiting and readiness statuses, and
// both identifications find no vehicle because the script has no replies, so the selected endpoint
// is kept.
TEST_F(StartupTest, refusedTwiceThenConnectedShowsEveryStepAndCountsTheAttempts) {
    connectAfterRefusals(2, m_gateway.options());
    auto client = drive(m_controller->connectWithRetry(selectedOptions(), startupProfile(), kSelectedVin));

    ASSERT_TRUE(client);
    EXPECT_TRUE(client->isActive());
    EXPECT_EQ(m_controller->client(), client);
    EXPECT_THAT(m_statuses, ElementsAre("Connecting to vehicle (1/3)", "Waiting for vehicle connection",
                                        "Checking vehicle readiness", "Connecting to vehicle (2/3)",
                                        "Waiting for vehicle connection", "Checking vehicle readiness",
                                        "Connecting to vehicle (3/3)"));
    EXPECT_EQ(m_controller->state().connectionAttempt, 3);
    EXPECT_EQ(m_controller->state().connectionPhase, "active");
    EXPECT_TRUE(logged("Startup connection attempt 1/3; budget_remaining_ms=35000"));
    EXPECT_TRUE(logged("Startup attempt 1 failed in tcp: SocketException: "));
    EXPECT_TRUE(logged("; retryable=true"));
    EXPECT_TRUE(logged("Startup complete: routing active after 3 connection attempt(s)."));
    ASSERT_EQ(m_discovery.calls.size(), 2u);
    // Destinations are the global broadcast and the selected vehicle IP; without a mask, no subnet
    // broadcast is added.
    EXPECT_THAT(m_discovery.calls[0].destinations, ElementsAre("255.255.255.255", kSelectedVehicleIp));
    EXPECT_EQ(m_discovery.calls[0].sourceIp, "169.254.10.2");
    EXPECT_EQ(m_discovery.calls[0].port, 13400);
    EXPECT_EQ(m_discovery.calls[0].timeout, DoipSeconds(2.0));
    EXPECT_TRUE(logged("Readiness identification unavailable: DoipException: No vehicle answered the identification.; "
                       "retaining the selected endpoint."));
}

// Denied routing comes after TCP has connected, so the first attempt's failure is final and no
// identification runs.
TEST_F(StartupTest, failuresPastTheTcpPhaseAreNotRetried) {
    struct Case {
        const char* name;
        std::function<DoipConnectionOptions(sim::DoipGatewaySimulator&)> prepare;
        const char* phase;
        const char* error;
    };
    const Case cases[] = {
        {"routing denied",
         [](sim::DoipGatewaySimulator& gateway) {
             // Setting code 0x00 makes the simulator deny routing activation in this case.
             gateway.setRoutingCode(0x00);
             return gateway.options();
         },
         "routing", "DoipException: Routing denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own gateway, so the fixture's gateway keeps its defaults.
        sim::DoipGatewaySimulator gateway;
        const auto options = c.prepare(gateway);
        connectAfterRefusals(0, options);
        EXPECT_THAT(driveError(m_controller->connectWithRetry(selectedOptions(), startupProfile(), kSelectedVin)),
                    HasSubstr(c.error));
        EXPECT_EQ(m_controller->state().connectionAttempt, 1);
        EXPECT_EQ(m_controller->state().connectionPhase, c.phase);
        EXPECT_TRUE(logged(std::string("Startup attempt 1 failed in ") + c.phase));
        EXPECT_TRUE(logged("retryable=false"));
        EXPECT_TRUE(m_discovery.calls.empty());
    }
}

// The gateway serves TLS with a self-signed certificate; the handshake failure ends the start-up
// in the tls phase after a single client.
TEST_F(StartupTest, aTlsHandshakeFailureIsNotRetried) {
    const auto certificate = test::makeSelfSignedCertificate("gateway");
    sim::DoipGatewaySimulator tlsGateway(sim::SimTlsIdentity{certificate.certificatePem, certificate.privateKeyPem});
    connectAfterRefusals(0, tlsGateway.options());
    EXPECT_THAT(driveError(m_controller->connectWithRetry(selectedOptions(), startupProfile(), kSelectedVin)),
                HasSubstr("HandshakeException"));
    EXPECT_EQ(m_controller->state().connectionAttempt, 1);
    EXPECT_EQ(m_controller->state().connectionPhase, "tls");
    EXPECT_EQ(m_clientsMade, 1);
}

TEST_F(StartupTest, aRetryNeedsMoreThanThePauseLeftInTheBudget) {
    struct Case {
        std::chrono::microseconds usedByFirstAttempt;
        int attempts;
    };
    // The budget is 35 s: exactly 750 ms left gives no retry, 751 ms does.
    for (const Case c : {Case{34'250ms, 1}, Case{34'249ms, 2}}) {
        SCOPED_TRACE(c.attempts);
        // Resets the counter so each case counts only its own clients.
        m_clientsMade = 0;
        connectAfterRefusals(3, m_gateway.options());
        // The clock moves only while the first client is being made, so the first attempt uses
        // exactly usedByFirstAttempt of the budget.
        beforeAttempt = [this, c](int made) {
            if (made == 1) {
                m_clock.advance(c.usedByFirstAttempt);
            }
        };
        // There are more refusals than attempts, so every attempt fails with a socket error.
        EXPECT_THAT(driveError(m_controller->connectWithRetry(selectedOptions(), startupProfile(), kSelectedVin)),
                    HasSubstr("SocketException"));
        // Using 34,250 ms leaves 750 ms, no more than the pause, so there is one attempt; using
        // 34,249 ms leaves 751 ms, so a second attempt runs.
        EXPECT_EQ(m_clientsMade, c.attempts);
    }
}

// Cancelling during the first pause stops before the identification, which follows the pause, and
// before a second client is made.
TEST_F(StartupTest, aStopDuringThePauseEndsTheStartUpAtOnce) {
    connectAfterRefusals(3, m_gateway.options());
    onPause = [this] { m_controller->cancel(); };
    EXPECT_EQ(driveError(m_controller->connectWithRetry(selectedOptions(), startupProfile(), kSelectedVin)),
              "Vehicle connection cancelled.");
    EXPECT_EQ(m_clientsMade, 1);
    EXPECT_TRUE(m_discovery.calls.empty());
}

// The identification uses up the whole budget, so the next attempt finds none left and fails with
// the deadline instead of starting.
TEST_F(StartupTest, theBudgetUsedUpBeforeAnAttemptIsADeadline) {
    connectAfterRefusals(3, m_gateway.options());
    // The readiness identification after the first attempt takes the rest of the budget.
    m_discovery.onCall = [this] { m_clock.advance(35s); };
    EXPECT_THAT(driveError(m_controller->connectWithRetry(selectedOptions(), startupProfile(), kSelectedVin)),
                HasSubstr("Vehicle connection startup deadline expired."));
    EXPECT_EQ(m_clientsMade, 1);
}

// Only a reply at the selected vehicle IP with a valid VIN that differs from the expected one,
// compared without regard to case, stops the start-up; in every other case the second client
// connects.
TEST_F(StartupTest, readinessRepliesStopTheStartUpOnlyForAnotherValidVinAtTheVehicleAddress) {
    struct Case {
        const char* name;
        std::string expectedVin;
        std::vector<DoipVehicle> replies;
        bool mismatch;
    };
    const std::vector<Case> cases{
        {"same VIN", kSelectedVin, {vehicleReply(kSelectedVehicleIp, kSelectedVin)}, false},
        {"same VIN in lower case", "yv1xzk9v0ra000001", {vehicleReply(kSelectedVehicleIp, kSelectedVin)}, false},
        {"other VIN at the vehicle", kSelectedVin, {vehicleReply(kSelectedVehicleIp, kUnexpectedVin)}, true},
        {"other VIN elsewhere", kSelectedVin, {vehicleReply("169.254.10.9", kUnexpectedVin)}, false},
        {"reply without a valid VIN", kSelectedVin, {vehicleReply(kSelectedVehicleIp, "")}, false},
        {"no expected VIN", "", {vehicleReply(kSelectedVehicleIp, kUnexpectedVin)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_clientsMade = 0;
        m_discovery.replies = c.replies;
        connectAfterRefusals(1, m_gateway.options());
        if (c.mismatch) {
            EXPECT_EQ(driveError(m_controller->connectWithRetry(selectedOptions(), startupProfile(), c.expectedVin)),
                      "DoipException: Vehicle VIN does not match the selected vehicle.");
            EXPECT_EQ(m_clientsMade, 1);
        } else {
            EXPECT_TRUE(drive(m_controller->connectWithRetry(selectedOptions(), startupProfile(), c.expectedVin)));
            EXPECT_EQ(m_clientsMade, 2);
        }
    }
    // Replies are logged with their IP, VIN and entity address in hex, including replies from
    // other addresses.
    EXPECT_TRUE(logged("Startup readiness replies: 169.254.10.9 VIN=" + std::string(kUnexpectedVin) + " entity=1059"));
}

TEST_F(StartupTest, theReadinessTimeoutShrinksWithTheBudgetAndAMaskAddsTheSubnetBroadcast) {
    connectAfterRefusals(1, m_gateway.options());
    // 1.95 s remain after the first attempt; the pause leaves 1.2 s for the identification.
    beforeAttempt = [this](int made) {
        if (made == 1) {
            m_clock.advance(33'050ms);
        }
    };
    drive(m_controller->connectWithRetry(selectedOptions(), startupProfile(Json{{"subnetMask", "255.255.0.0"}}),
                                         kSelectedVin));
    ASSERT_EQ(m_discovery.calls.size(), 1u);
    // The timeout is cut to what is left: 35,000 − 33,050 = 1,950 ms, minus the 750 ms pause,
    // gives 1.2 s instead of the usual 2 s.
    EXPECT_EQ(m_discovery.calls[0].timeout, DoipSeconds(1.2));
    EXPECT_THAT(m_discovery.calls[0].destinations,
                ElementsAre("255.255.255.255", kSelectedVehicleIp, "169.254.255.255"));
}

// Neither source gets the readiness identification, so Checking vehicle readiness never appears,
// yet the waiting pause still comes between the attempts.
TEST_F(StartupTest, aLoopbackOrEmptySourceSkipsTheIdentificationButNotThePause) {
    for (const std::string source : {"127.0.0.1", ""}) {
        SCOPED_TRACE(source);
        m_clientsMade = 0;
        m_statuses.clear();
        connectAfterRefusals(1, m_gateway.options());
        drive(m_controller->connectWithRetry(selectedOptions(source), startupProfile(), kSelectedVin));
        EXPECT_THAT(m_statuses, ElementsAre("Connecting to vehicle (1/3)", "Waiting for vehicle connection",
                                            "Connecting to vehicle (2/3)"));
        EXPECT_TRUE(m_discovery.calls.empty());
    }
}

// One outside signal ends every pending wait: a race against a task that never finishes, a pause,
// and any later check, each with the same cancellation message.
TEST(StartupCancellation, followsItsOutsideSignalInEveryWait) {
    test::ManualClock clock;
    CancelSignal outside;
    StartupCancellation cancellation(outside, clock);
    // Before the signal fires, check completes without error.
    test::runSync(cancellation.check());

    Deferred<int> never;
    auto neverDone = [](Deferred<int> value) -> QCoro::Task<int> { co_return co_await value; };
    auto race = cancellation.run(neverDone(never), 1000ms, "late");
    auto pause = cancellation.pause(500ms);
    test::spinEventLoop();
    outside.fire();
    EXPECT_TRUE(cancellation.cancelled());
    EXPECT_EQ(test::runSyncError(std::move(race)), "Vehicle connection cancelled.");
    EXPECT_EQ(test::runSyncError(std::move(pause)), "Vehicle connection cancelled.");
    EXPECT_EQ(test::runSyncError(cancellation.check()), "Vehicle connection cancelled.");
    // Resolving the abandoned deferred and spinning lets the inner task finish after its race has
    // already failed.
    never.resolve(1);
    test::spinEventLoop();
}

// With a signal that never fires, advancing the clock by the race's full 1000 ms fails the race
// with the given text.
TEST(StartupCancellation, aRaceThatNeitherFinishesNorIsStoppedTimesOut) {
    test::ManualClock clock;
    StartupCancellation cancellation(CancelSignal(), clock);
    Deferred<int> never;
    auto neverDone = [](Deferred<int> value) -> QCoro::Task<int> { co_return co_await value; };
    auto race = cancellation.run(neverDone(never), 1000ms, "Gateway silent.");
    test::spinEventLoop();
    clock.advance(1000ms);
    EXPECT_THAT(test::runSyncError(std::move(race)), HasSubstr("Gateway silent."));
    never.resolve(1);
    test::spinEventLoop();
}

} // namespace
} // namespace kelvara
