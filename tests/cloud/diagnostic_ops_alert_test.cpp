/*
 * Checks the operations alert that the diagnostic queue posts when a report or an upload goes
 * wrong. The first two tests call the payload and body builders directly. They cover member order,
 * the "Unknown" defaults for a missing vehicle, how the reason is chosen, and redaction inside the
 * compact text body. The fixture tests drive a real queue against a local HTTPS server through
 * recordReport, flush and start. They check the request, the notification_attempted list in the
 * manifest, and the log lines, and they expect each alert kind to be tried once per record whether
 * the server accepts it, refuses it or never answers.
 */
#include "cloud/diagnostic_ops_alert.h"
#include "cloud/diagnostic_queue_fixture.h"
#include "core/error.h"
#include "journal/diagnostic_manifest.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

/// The payload inside a request body, which must be {"body": "<compact JSON text>"} and nothing else.
Json payloadOf(const localcloud::HttpRequestSeen& request) {
    // The body is parsed twice: first the outer object, then the JSON text held as a string under
    // "body". A failed key check marks the calling test as failed but still returns the inner
    // payload.
    Json body = Json::parse(request.body.toStdString());
    // ElementsAre makes the check exact, so any member beside "body", or a missing one, fails the
    // test.
    EXPECT_THAT(jsonKeys(body), ElementsAre("body"));
    return Json::parse(body["body"].get<std::string>());
}

} // namespace

TEST(OpsAlertPayload, membersInOrderWithUnknownVehicleAndTheFirstReasonThatIsSet) {
    const Json base{{"test_id", "KLV-TEST-1-0123456789abcdef01234567"},
                    {"created_at", "2026-01-05T09:14:03.120Z"},
                    {"session_id", "KLV-SESSION-1-000000000000000000000001"},
                    {"company_name", "North Garage/Oslo"},
                    {"brand", nullptr},
                    {"app_version", "1.4.0"}};
    Json payload = diagnosticOpsAlertPayload(base, "upload_failed");
    // The check follows the order in which items() walks the object, so it pins all nineteen
    // members and their positions as well as their presence.
    EXPECT_THAT(jsonKeys(payload), ElementsAre("event_type", "test_time", "certificate_id", "company_name", "locale",
                                               "brand", "model", "vin", "reason", "notification_class", "error_type",
                                               "error_message", "stack_trace", "app_version", "build_number",
                                               "platform", "client_type", "diagnostic_transport", "context"));
    EXPECT_EQ(payload["event_type"], "upload_failed");
    EXPECT_EQ(payload["test_time"], "2026-01-05T09:14:03.120Z");
    // A manifest without certificate_id gives null here, not "Unknown".
    EXPECT_TRUE(payload["certificate_id"].is_null());
    EXPECT_EQ(payload["brand"], "Unknown");
    EXPECT_EQ(payload["vin"], "Unknown");
    EXPECT_EQ(payload["notification_class"], "alert");
    EXPECT_EQ(payload["client_type"], "desktop");
    EXPECT_EQ(payload["diagnostic_transport"], "DoIP");
    EXPECT_THAT(jsonKeys(payload["context"]),
                ElementsAre("test_id", "session_id", "profile_id", "profile_hash", "outcome"));
    EXPECT_EQ(payload["context"]["session_id"], base["session_id"]);

    struct Case {
        const char* name;
        Json extra;
        Json reason;
    };
    // Traced through the cases, the reason comes from a non-null error_message first, then
    // last_error, then outcome. It is null when none of them is set.
    const Case cases[] = {
        {"nothing set", Json::object(), nullptr},
        {"outcome only", Json{{"outcome", "interrupted"}}, "interrupted"},
        {"last error over outcome", Json{{"outcome", "complete"}, {"last_error", "SocketException: down"}},
         "SocketException: down"},
        {"error message first",
         Json{{"outcome", "complete"}, {"last_error", "SocketException: down"}, {"error_message", "boom"}}, "boom"},
        {"a null error message does not count", Json{{"error_message", nullptr}, {"outcome", "report_failed"}},
         "report_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of base, so extras from one case never leak into the
        // next.
        Json manifest = base;
        // update overwrites keys already in base and appends the new ones after them.
        manifest.update(c.extra);
        EXPECT_EQ(diagnosticOpsAlertPayload(manifest, "report_missing")["reason"], c.reason);
    }
}

TEST(OpsAlertPayload, theBodyWrapsTheCompactRedactedPayloadAsText) {
    const Json payload{{"event_type", "upload_failed"}, {"reason", "password=hunter2"}};
    // The expected text shows three steps: the payload is serialized without spaces, the password
    // value becomes [REDACTED], and the result is escaped as a JSON string under the single key
    // "body".
    EXPECT_EQ(diagnosticOpsAlertBody(payload).toStdString(),
              R"({"body":"{\"event_type\":\"upload_failed\",\"reason\":\"password=[REDACTED]\"}"})");
}

namespace {

// useOpsEndpoint must run before makeQueue, because the queue reads the deployment and trusted
// certificates when it is built.
class OpsAlert : public ::testing::Test {
protected:
    OpsAlert() {
        f.useOpsEndpoint(server);
        // makeQueue's predicate reads this flag on every query, so a test can clear it later, as
        // the refused-alert test does before flushing.
        f.busy = true; // no background pass after a report link
        queue = f.makeQueue();
    }
    bool logHas(const std::string& text) const { return f.logger.recentContext().find(text) != std::string::npos; }
    // Builds the exact log line expected after an alert, for example accepted=false ends it with
    // "accepted":false}.
    std::string attempted(const std::string& id, bool accepted) const {
        return R"(Mobile ops notification attempted {"test_id":")" + id +
               R"(","event_type":"report_missing","accepted":)" + (accepted ? "true" : "false") + "}";
    }

    // Declared before the fixture and queue, so it is destroyed after them and outlives any
    // request still open.
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    DiagnosticQueueFixture f;
    std::shared_ptr<DiagnosticUploadService> queue;
};

} // namespace

TEST_F(OpsAlert, aFailedReportSendsOneReportMissingAlertWithTheReasonInOrder) {
    struct Case {
        const char* name;
        Json lastError;
        std::exception_ptr error;
        Json errorMessage;
        Json reason;
    };
    // The expected reason shows the order: the passed error's message when there is one, otherwise
    // the last_error written into the manifest, otherwise the outcome. The error's message is
    // redacted before it is used.
    const Case cases[] = {
        {"no error, no upload failure", nullptr, {}, nullptr, "report_failed"},
        {"no error, an upload failure",
         "SocketException: Connection refused by storage.test.",
         {},
         nullptr,
         "SocketException: Connection refused by storage.test."},
        {"an error", "SocketException: Connection refused by storage.test.",
         std::make_exception_ptr(StateError("Report service refused password=hunter2")),
         "Bad state: Report service refused password=[REDACTED]",
         "Bad state: Report service refused password=[REDACTED]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case keeps notification_attempted empty at the start.
        const auto id = f.recordTest();
        // Writes last_error as an earlier upload failure would; in the first case it is null.
        f.editManifest(id, [&](Json& m) { m["last_error"] = c.lastError; });
        std::optional<Json> onDisk;
        // The handler reads the manifest while the request is being served, which proves the
        // attempt is recorded before the POST gets a reply.
        server.setHandler([&](const localcloud::HttpRequestSeen&) {
            onDisk = f.manifest(id);
            return localcloud::HttpReply{.status = 204};
        });
        // The server keeps requests across cases, so growth is measured from this count.
        const auto sent = server.requests().size();

        runSync(queue->recordReport(id, "CERT-0042", "report_failed", c.error));

        ASSERT_EQ(server.requests().size(), sent + 1);
        const localcloud::HttpRequestSeen& request = server.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/dev/ops/upload-failure");
        EXPECT_EQ(request.header("content-type"), "application/json");
        ASSERT_TRUE(onDisk);
        EXPECT_EQ((*onDisk)["notification_attempted"], Json::array({"report_missing"}));
        Json payload = payloadOf(request);
        EXPECT_EQ(payload["event_type"], "report_missing");
        EXPECT_EQ(payload["certificate_id"], "CERT-0042");
        EXPECT_EQ(payload["error_message"], c.errorMessage);
        EXPECT_EQ(payload["reason"], c.reason);
        EXPECT_EQ(payload["context"]["outcome"], "report_failed");
        EXPECT_EQ(payload["context"]["test_id"], id);
        EXPECT_EQ(payload["brand"], "Volvo");
        // The raw body must not contain the secret anywhere, not only in the reason.
        EXPECT_THAT(request.body.toStdString(), Not(HasSubstr("hunter2")));
        EXPECT_TRUE(logHas(attempted(id, true)));

        // A second failed report on the same record sends nothing more.
        runSync(queue->recordReport(id, "CERT-0042", "report_failed"));
        EXPECT_EQ(server.requests().size(), sent + 1) << "a kind is tried once per record";
    }
}

TEST_F(OpsAlert, aReportKnownToExistIsLinkedWithoutAReportMissingAlert) {
    const auto id = f.recordTest();
    server.setHandler([](const localcloud::HttpRequestSeen&) { return localcloud::HttpReply{.status = 204}; });
    // The report_outcome_unknown outcome only links the certificate and writes the report file; no
    // alert is sent and no attempt is recorded.
    runSync(queue->recordReport(id, "CERT-0042", "report_outcome_unknown",
                                std::make_exception_ptr(StateError("could not save the history"))));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(readDiagnosticJsonObject(f.scans(id + ".report.json"))["outcome"], "report_outcome_unknown");
    EXPECT_EQ(f.manifest(id)["certificate_id"], "CERT-0042");
    EXPECT_FALSE(f.manifest(id).contains("notification_attempted"));
}

TEST_F(OpsAlert, aRefusedAlertIsNotSentAgainWhileOtherKindsStillAre) {
    const auto id = f.recordTest();
    // The server refuses with status 500. The attempt still counts, and the log records accepted
    // as false.
    server.setHandler(
        [](const localcloud::HttpRequestSeen&) { return localcloud::HttpReply::json(500, R"({"message":"down"})"); });
    runSync(queue->recordReport(id, "CERT-1", "report_failed"));
    EXPECT_TRUE(logHas(attempted(id, false)));
    runSync(queue->recordReport(id, "CERT-1", "report_failed"));
    // The second report adds no request, because a refused kind is not retried.
    EXPECT_EQ(server.requests().size(), 1u);

    // An upload failure of the same record is a kind of its own.
    f.busy = false;
    // Clearing busy lets flush upload. The failing storage throws the connection error, and its
    // text becomes the reason of an upload_failed alert.
    f.storage->mode = FakeDiagnosticStorage::Mode::fail;
    runSync(queue->flush());
    ASSERT_EQ(server.requests().size(), 2u);
    Json payload = payloadOf(server.requests().back());
    EXPECT_EQ(payload["event_type"], "upload_failed");
    EXPECT_EQ(payload["reason"], "SocketException: Connection refused by storage.test.");
    // The list keeps the kinds in the order they were tried.
    EXPECT_EQ(f.manifest(id)["notification_attempted"], Json::array({"report_missing", "upload_failed"}));
}

TEST_F(OpsAlert, anEndpointThatNeverAnswersIsGivenUpAfterEightSecondsWithoutFailingTheCaller) {
    const auto id = f.recordTest();
    server.setHandler([](const localcloud::HttpRequestSeen&) { return localcloud::HttpReply::noAnswer(); });
    // The task is kept, not awaited, so the clock can be advanced while the request stays open.
    auto linking = queue->recordReport(id, "CERT-1", "report_failed");
    // Waiting for the request to arrive before advancing the clock.
    ASSERT_TRUE(server.waitForRequests(1));
    // One microsecond short of eight seconds, so no time-out may be logged yet.
    f.clock.advance(7'999'999us);
    spinEventLoop(); // what the advance set off runs; the clock alone decides the time-out
    EXPECT_FALSE(logHas("Mobile ops notification unavailable"));
    // The last microsecond reaches exactly eight seconds. runSync then ends without throwing, so
    // the time-out does not fail recordReport.
    f.clock.advance(1us);
    runSync(std::move(linking));
    EXPECT_TRUE(logHas("[W] Mobile ops notification unavailable"));
    EXPECT_TRUE(logHas("TimeoutException after 0:00:08.000000"));
    EXPECT_FALSE(logHas("Mobile ops notification attempted"));
    // The kind was recorded as attempted before the request, so it is not tried again even though
    // no reply came.
    EXPECT_EQ(f.manifest(id)["notification_attempted"], Json::array({"report_missing"}));
}

// start recovers the abandoned record as interrupted. The later flush uploads it and raises
// diagnostic_incomplete with the interruption message as its reason.
TEST_F(OpsAlert, anUploadedAttemptThatDidNotCompleteRaisesDiagnosticIncompleteWithItsInterruption) {
    const auto id = f.recordAbandoned();
    server.setHandler([](const localcloud::HttpRequestSeen&) { return localcloud::HttpReply{.status = 202}; });
    runSync(queue->start()); // recovers while busy, uploads nothing
    f.busy = false;
    runSync(queue->flush());
    ASSERT_EQ(server.requests().size(), 1u);
    Json payload = payloadOf(server.requests().back());
    EXPECT_EQ(payload["event_type"], "diagnostic_incomplete");
    EXPECT_EQ(payload["reason"], "The application closed before this diagnostic attempt finished.");
    EXPECT_EQ(payload["context"]["outcome"], "interrupted");
    // The alert does not stop the upload: the record still ends as uploaded.
    EXPECT_EQ(f.manifest(id)["state"], "uploaded");
    queue->dispose();
}

TEST_F(OpsAlert, withoutAReportApiTheAlertIsLoggedAsUnavailable) {
    // Clearing the deployment before makeQueue gives this queue no report API. The fixture class's
    // own queue keeps its earlier settings.
    f.deployment = Json::object();
    auto unconfigured = f.makeQueue();
    const auto id = f.recordTest();
    runSync(unconfigured->recordReport(id, "CERT-1", "report_failed"));
    EXPECT_TRUE(logHas("[W] Mobile ops notification unavailable"));
    // The warning names the missing setting.
    EXPECT_TRUE(logHas("reportApiBaseUrl"));
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(OpsAlert, goesToTheReportRoutesBaseWrittenWithOrWithoutATrailingSlash) {
    // Each spelling of the base must lead to the same path, so extra trailing slashes are dropped
    // before "/ops/upload-failure" is added.
    for (const char* written : {"/dev", "/dev/", "/dev//"}) {
        SCOPED_TRACE(written);
        f.deployment[DeploymentSettings::kReportApiBaseUrlSetting] = server.origin() + written;
        auto configured = f.makeQueue();
        // A new record each pass, because a kind is tried only once per record.
        const auto id = f.recordTest();
        server.setHandler([](const localcloud::HttpRequestSeen&) { return localcloud::HttpReply{.status = 204}; });
        const auto sent = server.requests().size();
        runSync(configured->recordReport(id, "CERT-7", "report_failed"));
        ASSERT_EQ(server.requests().size(), sent + 1);
        EXPECT_EQ(server.requests().back().path, "/dev/ops/upload-failure");
    }
}
