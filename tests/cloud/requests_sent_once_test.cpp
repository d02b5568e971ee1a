// Requests that must not run twice, over real HTTPS on loopback: a service that reads the whole
// request and then drops the connection sees it once, and the caller gets the failure its owner
// gives for a request whose outcome it never learnt.
#include "cloud/aws/cognito_user_pool_client.h"
#include "cloud/diagnostic_queue_fixture.h"
#include "cloud/diagnostic_upload_service.h"
#include "cloud/report_service_fixture.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace kelvara;
using namespace kelvara::test;
using testing::AllOf;
using testing::HasSubstr;

namespace {

// Expected text for a connection the loopback server closed after reading the request. It also
// says no second attempt went out. The redemption, alert and user-pool cases all match it.
constexpr const char* kDropped =
    "SocketException: Connection to 127.0.0.1 closed before an answer; the request was not sent again.";

/// What one request came to.
struct Sent {
    std::string outcome;   ///< what its caller got, as text
    // Counted from the requests the fake service recorded. The test wants exactly 1: 0 means the
    // request never left, 2 means it was repeated.
    std::size_t arrived{}; ///< how often the request reached the service
};

// Runs the submission to its end and turns any failure into text. A report exception gains a
// suffix from its outcome flag, and another standard exception gives its what() text. A submission
// that succeeds yields "<no error>", so the matcher fails with a readable value.
std::string failureOf(QCoro::Task<ReportResult> submission) {
    try {
        runSync(std::move(submission));
    } catch (const ReportSubmissionException& e) {
        return e.message() + (e.outcomeUnknown() ? " (outcome unknown)" : " (outcome known)");
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& text : texts) {
        // The separator goes in only after text has been collected: {"a", "b"} gives "a | b", and
        // an empty list gives an empty string.
        all += (all.empty() ? "" : " | ") + text;
    }
    return all;
}

/// The first line of `log` that holds `words`, empty without one.
std::string lineWith(const std::string& log, const std::string& words) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(words) != std::string::npos) {
            return line;
        }
    }
    return {};
}

// The report endpoint reads and then drops the request of a customer who pays by voucher. The
// count is of requests to "/en".
Sent reportSubmission() {
    ReportServiceFixture f({.voucherCustomer = true});
    f.reportApi.answer("/en", localcloud::HttpReply::drop());
    const std::string outcome = failureOf(f.service->submit(f.prepare()));
    // No voucher consumption may follow a report whose outcome the caller never learnt.
    EXPECT_TRUE(f.voucherApi.requestsTo("/voucher/consume").empty());
    return {outcome, f.reportApi.requestsTo("/en").size()};
}

// The report goes through and only the voucher call is dropped. runSync must return, not throw,
// and the lost consumption shows up as a warning in the result.
Sent voucherConsumption() {
    ReportServiceFixture f({.voucherCustomer = true});
    f.voucherApi.answer("/voucher/consume", localcloud::HttpReply::drop());
    const ReportResult result = runSync(f.service->submit(f.prepare()));
    return {joined(result.warnings), f.voucherApi.requestsTo("/voucher/consume").size()};
}

Sent voucherRedemption() {
    ReportServiceFixture f;
    f.voucherApi.answer("/voucher/redeem", localcloud::HttpReply::drop());
    const std::string outcome = runSyncError(f.account->redeemVoucher("bench-voucher-1"));
    return {outcome, f.voucherApi.requestsTo("/voucher/redeem").size()};
}

// The alert that follows a recorded report failure goes to a server that drops every connection.
// That failure is logged, not thrown, so the outcome is the first log line about the notification.
Sent operationsAlert() {
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    server.setHandler([](const localcloud::HttpRequestSeen&) { return localcloud::HttpReply::drop(); });
    DiagnosticQueueFixture f;
    f.useOpsEndpoint(server);
    f.busy = true; // no upload pass beside the alert
    const auto queue = f.makeQueue();
    runSync(queue->recordReport(f.recordTest(), "CERT-1", "report_failed"));
    queue->dispose();
    return {lineWith(f.logger.recentContext(), "Mobile ops notification"), server.requests().size()};
}

/// A user-pool call against a service that drops every connection.
template <typename T>
Sent userPoolCall(const std::function<QCoro::Task<T>(CognitoUserPoolClient&)>& call) {
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    server.setHandler([](const localcloud::HttpRequestSeen&) { return localcloud::HttpReply::drop(); });
    CloudConfiguration config;
    config.userPoolId = "eu-north-1_Bench";
    config.appClientId = "bench-client";
    config.userPoolRegion = "eu-north-1";
    config.userPoolEndpoint = QUrl(QString::fromStdString(server.origin()));
    // The loopback certificate is added as an extra authority, so the TLS handshake succeeds and
    // each request reaches the handler.
    CognitoUserPoolClient pool(makeHttpClientFactory({.extraCaCertificatesPem = {server.certificatePem()}})(), config);
    const std::string outcome = runSyncError(call(pool));
    return {outcome, server.requests().size()};
}

} // namespace

TEST(RequestsSentOnce, aDroppedConnectionAfterTheServiceReadTheRequestNeverBringsItAgain) {
    struct Case {
        const char* name;
        std::function<Sent()> send;
        testing::Matcher<std::string> outcome;
    };
    // Typed as std::function rather than auto, because userPoolCall cannot deduce T from a bare
    // lambda.
    const std::function<QCoro::Task<>(CognitoUserPoolClient&)> forgot = [](CognitoUserPoolClient& pool) {
        return pool.forgotPassword("tech@workshop.test");
    };
    const std::function<QCoro::Task<>(CognitoUserPoolClient&)> confirmReset = [](CognitoUserPoolClient& pool) {
        return pool.confirmForgotPassword("tech@workshop.test", "123456", "New Password 9!");
    };
    const std::function<QCoro::Task<CognitoAuthAnswer>(CognitoUserPoolClient&)> answerStep = [](CognitoUserPoolClient&
                                                                                                    pool) {
        return pool.respondToAuthChallenge("SOFTWARE_TOKEN_MFA", {{"SOFTWARE_TOKEN_MFA_CODE", "654321"}}, "session");
    };
    // Only the report submission expects "(outcome unknown)". The voucher consumption expects a
    // warning instead of an error, and the rest expect the dropped-connection text.
    const Case cases[] = {
        {"report submission", reportSubmission,
         testing::Eq("The connection failed. The scan is saved locally; the server outcome may be unknown. Verify "
                     "before retrying. (outcome unknown)")},
        {"voucher consumption", voucherConsumption,
         testing::Eq("Report created; voucher update needs verification. No automatic repeat was sent.")},
        {"voucher redemption", voucherRedemption, testing::Eq(kDropped)},
        {"operations alert", operationsAlert,
         AllOf(HasSubstr("[W] Mobile ops notification unavailable"), HasSubstr(kDropped))},
        {"password reset request", [&] { return userPoolCall(forgot); }, testing::Eq(kDropped)},
        {"password reset confirmation", [&] { return userPoolCall(confirmReset); }, testing::Eq(kDropped)},
        {"sign-in step answer", [&] { return userPoolCall(answerStep); }, testing::Eq(kDropped)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each send builds its own fixture or server, so request counts never carry over between
        // cases.
        const Sent sent = c.send();
        EXPECT_EQ(sent.arrived, 1u);
        EXPECT_THAT(sent.outcome, c.outcome);
    }
}
