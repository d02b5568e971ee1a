#include "app/reports_controller.h"

#include "app/desktop_fixture.h"
#include "app/desktop_integration.h"
#include "app/report_backend.h"
#include "app/report_panel.h"
#include "app/report_reading_fixture.h"
#include "app/reports_page.h"
#include "app/shell_controller.h"
#include "app/window_steps.h"
#include "core/atomic_file.h"
#include "kit/failure_text.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "localcloud/local_https_server.h"
#include "platform/loopback_server_certificate.h"
#include "platform/http/http_client.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <variant>

namespace kelvara::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

PreparedReport pendingReport(std::string certificateId, Json payload) {
    PreparedReport report;
    report.certificateId = std::move(certificateId);
    report.payload = std::move(payload);
    return report;
}

/// The desktop as the pages reach it: records what they copy and open, answers the save
/// dialog and the confirmations as scripted.
class FakeDesktop final : public DesktopIntegration {
public:
    void copyText(const QString& text) override { copied.push_back(text.toStdString()); }
    bool openUrl(const QString& url) override {
        opened.push_back(url.toStdString());
        return true;
    }
    QCoro::Task<std::optional<std::filesystem::path>> chooseSavePath(QString suggestedName) override {
        suggestedNames.push_back(suggestedName.toStdString());
        co_return savePath;
    }
    QCoro::Task<bool> confirm(ConfirmQuestion question) override {
        questions.push_back(question.title.toStdString() + ": " + question.acceptLabel.toStdString());
        co_return confirmAnswer;
    }

    std::vector<std::string> copied, opened, suggestedNames, questions;
    std::optional<std::filesystem::path> savePath;
    bool confirmAnswer{false};
};

/// The report service as the window sees it: prepares numbered certificates and answers each
/// submission with the next scripted outcome.
class FakeReports final : public ReportBackend {
public:
    using Outcome = std::variant<ReportResult, std::exception_ptr>;

    QCoro::Task<PreparedReport> prepare(Json reportData, std::optional<std::filesystem::path>) override {
        ++prepared;
        co_return pendingReport("KLV-20261214-AAAAA" + std::to_string(prepared), std::move(reportData));
    }
    QCoro::Task<ReportResult> submit(PreparedReport report, std::optional<std::filesystem::path>) override {
        submitted.push_back(report.certificateId);
        Outcome outcome = outcomes.front();
        outcomes.pop_front();
        if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
            std::rethrow_exception(*failure);
        }
        co_return std::get<ReportResult>(outcome);
    }
    std::vector<Json> loadHistory() const override { return history; }
    std::vector<PreparedReport> loadPending() const override { return pending; }
    QCoro::Task<std::string> dealerInsightPdf(std::string certificateId, std::string language) override {
        co_return "https://127.0.0.1:1/dealer/" + certificateId + "?lang=" + language;
    }

    int prepared{0};
    std::vector<std::string> submitted;
    std::deque<Outcome> outcomes;
    std::vector<Json> history;
    std::vector<PreparedReport> pending;
};

Json historyEntry(const std::string& certificateId, const std::string& url) {
    return Json{{"certificate_id", certificateId},
                {"download_url", url},
                {"brand", "Volvo"},
                {"model", "EX40"},
                {"vin", kReportVin},
                {"test_time", "2026-12-14T15:04:00.000"}};
}

class ReportPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        runSync(fixture.updates.initialize());
        ASSERT_TRUE(QTest::qWaitFor([this] { return !shell.state().loading; }, kWaitMs));
    }

    std::unique_ptr<ReportsController> makeReports() {
        HttpClientFactory downloads = makeHttpClientFactory({.extraCaCertificatesPem = {server.certificatePem()}});
        return std::make_unique<ReportsController>(shell, backend, desktop, downloads);
    }

    DesktopFixture fixture;
    ShellController shell{*fixture.account, fixture.shellServices()};
    std::shared_ptr<FakeReports> backend = std::make_shared<FakeReports>();
    FakeDesktop desktop;
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    TempDir folder;
};

TEST_F(ReportPagesTest, aTimedOutReportIsRetriedWithTheSameCertificateOnlyAfterConfirmation) {
    backend->outcomes.push_back(std::make_exception_ptr(
        ReportSubmissionException("Report request timed out; the report may already exist.", true)));
    backend->outcomes.push_back(ReportResult{.downloadUrl = server.origin() + "/r.pdf",
                                             .certificateId = "KLV-20261214-AAAAA1",
                                             .warnings = {"voucher update failed", "Report log upload failed"}});
    auto reports = makeReports();
    ReportPanel panel(*reports, {.reading = finishedReading, .selection = volvoSelection, .newTest = [] {}});
    auto* generate = panel.findChild<QPushButton*>("generateReport");
    ASSERT_NE(generate, nullptr);
    EXPECT_EQ(generate->text(), "Generate report");

    runSync(reports->generate(finishedReading(), volvoSelection()));
    EXPECT_TRUE(reports->state().unconfirmed);
    EXPECT_EQ(shell.state().area, "report");
    EXPECT_FALSE(panel.findChild<QFrame*>("reportError")->isHidden());
    EXPECT_FALSE(panel.findChild<QFrame*>("reportUnconfirmed")->isHidden());
    EXPECT_EQ(generate->text(), "Review and retry report");

    desktop.confirmAnswer = false; // "Cancel"
    runSync(reports->generate(finishedReading(), volvoSelection()));
    EXPECT_THAT(desktop.questions, ElementsAre("Check the previous report outcome: Retry saved submission"));
    EXPECT_EQ(backend->submitted.size(), 1U);

    desktop.confirmAnswer = true;
    runSync(reports->generate(finishedReading(), volvoSelection()));
    EXPECT_EQ(backend->prepared, 1);
    EXPECT_THAT(backend->submitted, ElementsAre("KLV-20261214-AAAAA1", "KLV-20261214-AAAAA1"));
    EXPECT_FALSE(reports->state().unconfirmed);
    ASSERT_TRUE(reports->state().result.has_value());
    EXPECT_TRUE(shell.state().reportResult.has_value());
    EXPECT_TRUE(panel.findChild<QFrame*>(area_key::kReport)->isHidden());
    EXPECT_FALSE(panel.findChild<QFrame*>("reportReady")->isHidden());
    const auto warnings = panel.findChildren<QFrame*>("reportWarning");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_THAT(warnings.front()->findChild<QLabel*>()->text().toStdString(), HasSubstr("test balance"));
}

TEST_F(ReportPagesTest, aChangedSelectionNeverPreparesAReport) {
    auto reports = makeReports();
    ReportSelection changed = volvoSelection();
    changed.model = "XC40";
    runSync(reports->generate(finishedReading(), changed));
    EXPECT_EQ(backend->prepared, 0);
    EXPECT_THAT(test::failureText(shell.state().actionError).value_or(""), HasSubstr("Vehicle selection changed"));
}

TEST_F(ReportPagesTest, savingWritesThePdfAndAFailedSaveKeepsTheFileAndShowsUnderThatReportOnly) {
    server.setHandler([](const localcloud::HttpRequestSeen& request) {
        return request.path == "/good.pdf" ? localcloud::HttpReply{.status = 200, .body = "%PDF-1.7 report"}
                                           : localcloud::HttpReply{.status = 404};
    });
    backend->history = {historyEntry("KLV-20261214-GOOD01", server.origin() + "/good.pdf"),
                        historyEntry("KLV-20261214-GONE01", server.origin() + "/gone.pdf")};
    auto reports = makeReports();
    ReportsPage page(*reports);
    const auto target = folder / "report.pdf";
    desktop.savePath = target;

    runSync(reports->savePdf(server.origin() + "/good.pdf", "KLV-20261214-GOOD01"));
    EXPECT_EQ(readFile(target), "%PDF-1.7 report");
    EXPECT_THAT(desktop.suggestedNames, ElementsAre("KLV-20261214-GOOD01.pdf"));
    EXPECT_FALSE(shell.state().actionError.has_value());

    runSync(reports->savePdf(server.origin() + "/gone.pdf", "KLV-20261214-GONE01"));
    EXPECT_EQ(readFile(target), "%PDF-1.7 report");
    EXPECT_THAT(test::failureText(shell.state().actionError).value_or(""), HasSubstr("PDF download failed (404)."));
    auto* good = page.findChild<QFrame*>("historyEntry-KLV-20261214-GOOD01");
    auto* gone = page.findChild<QFrame*>("historyEntry-KLV-20261214-GONE01");
    ASSERT_TRUE(good && gone);
    EXPECT_EQ(good->findChild<QFrame*>(area_key::kReportFile), nullptr);
    auto* failure = gone->findChild<QFrame*>(area_key::kReportFile);
    ASSERT_NE(failure, nullptr);
    EXPECT_FALSE(failure->isHidden());
    EXPECT_EQ(failure->findChild<QLabel*>("feedbackTitle")->text(), "Couldn't save the PDF");
    EXPECT_EQ(failure->findChild<QLabel*>("feedbackMessage")->text(), "We could not save the PDF. Please try again.");
}

TEST_F(ReportPagesTest, aCancelledSaveDialogDownloadsNothingAndShowsNothing) {
    auto reports = makeReports();
    desktop.savePath.reset();
    runSync(reports->savePdf(server.origin() + "/good.pdf", "KLV-20261214-GOOD01"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(shell.state().actionError.has_value());
}

TEST_F(ReportPagesTest, aReportLinkThatIsNoSecureWebAddressIsNeitherOpenedNorFetched) {
    auto reports = makeReports();
    const auto target = folder / "kept.pdf";
    writeFileAtomically(target, "old");
    desktop.savePath = target;
    for (const char* hostile : {"file:///etc/passwd", "data:application/pdf;base64,JVBERg==", "qrc:/report.pdf",
                                "kelvara://open", "http://192.0.2.1/r.pdf"}) {
        SCOPED_TRACE(hostile);
        runSync(reports->open(hostile));
        EXPECT_EQ(test::failureText(shell.state().actionError),
                  std::string("Bad state: ") + report_text::kViewerUnavailable);
        runSync(reports->savePdf(hostile, "KLV-20261214-GOOD01"));
        EXPECT_THAT(test::failureText(shell.state().actionError).value_or(""), HasSubstr("PDF"));
    }
    EXPECT_TRUE(desktop.opened.empty());
    EXPECT_TRUE(desktop.suggestedNames.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(readFile(target), "old");
}

TEST_F(ReportPagesTest, theReportsPageListsHistoryAndPendingReportsAndRetriesOnlyAfterConfirmation) {
    Json withInsight = historyEntry("KLV-20261214-GOOD01", server.origin() + "/good.pdf");
    withInsight["license_plate"] = "ABC123";
    withInsight["dealer_insight"] = Json::object();
    Json undated = historyEntry("KLV-20261214-NODATE", server.origin() + "/x.pdf");
    undated["test_time"] = "sometime";
    backend->history = {withInsight, undated};
    backend->pending = {pendingReport("KLV-20261214-PEND01", Json{{"brand", "Volvo"}, {"model", "EX30"}})};
    auto reports = makeReports();
    ReportsPage page(*reports);
    auto* first = page.findChild<QFrame*>("historyEntry-KLV-20261214-GOOD01");
    auto* second = page.findChild<QFrame*>("historyEntry-KLV-20261214-NODATE");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->findChild<QLabel*>("historyLine")->text().toStdString(),
              std::string("ABC123  \u00B7  VIN: ") + kReportVin + "  \u00B7  Dec 14, 2026 15:04");
    EXPECT_THAT(second->findChild<QLabel*>("historyLine")->text().toStdString(), HasSubstr("Date unavailable"));
    EXPECT_NE(first->findChild<QPushButton*>("viewDealerInsight"), nullptr);
    EXPECT_EQ(second->findChild<QPushButton*>("viewDealerInsight"), nullptr);
    ASSERT_NE(page.findChild<QFrame*>("pendingReport-KLV-20261214-PEND01"), nullptr);

    desktop.confirmAnswer = false;
    runSync(reports->retryPending(backend->pending.front()));
    EXPECT_THAT(desktop.questions, ElementsAre("Submit saved scan?: Retry saved report"));
    EXPECT_TRUE(backend->submitted.empty());
}

} // namespace
} // namespace kelvara::test
