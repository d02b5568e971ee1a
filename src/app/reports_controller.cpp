#include "app/reports_controller.h"

#include "app/desktop_integration.h"
#include "app/report_backend.h"
#include "app/shell_controller.h"
#include "core/atomic_file.h"
#include "core/background.h"
#include "core/error.h"
#include "journal/logger_service.h"
#include "cloud/auth_session_service.h"

namespace kelvara {
namespace {

/// Report links come from the service's answers; only a secure web address may reach the
/// browser or the download.
bool isWebReportAddress(const std::string& url) {
    try {
        requireSecureUrl(url);
        return true;
    } catch (const HttpClientError&) {
        return false;
    }
}

ConfirmQuestion previousOutcomeQuestion(const std::string& certificateId) {
    return {.title = "Check the previous report outcome",
            .text = QString::fromStdString(
                "The earlier request for " + certificateId +
                " may already have completed on the server. Check its status before retrying. Retrying submits "
                "the same saved report data and certificate ID."),
            .cancelLabel = "Cancel",
            .acceptLabel = "Retry saved submission"};
}

ConfirmQuestion pendingRetryQuestion() {
    return {.title = "Submit saved scan?",
            .text = "The previous request may already have created a report. Check your reports before retrying to "
                    "avoid creating a duplicate or using another test. This retry uses the same saved test.",
            .cancelLabel = "Cancel",
            .acceptLabel = "Retry saved report"};
}

Json resultJson(const ReportResult& result) {
    return Json{{"download_url", result.downloadUrl}, {"certificate_id", result.certificateId}};
}

} // namespace

ReportsController::ReportsController(ShellController& shell, std::shared_ptr<ReportBackend> backend,
                                     DesktopIntegration& desktop, HttpClientFactory downloads, QObject* parent)
    : QObject(parent), m_shell(shell), m_backend(std::move(backend)), m_desktop(desktop),
      m_downloads(std::move(downloads)) {
    try {
        loadLists();
    } catch (...) {
        // The page stays usable with empty lists; Refresh shows the failure.
        m_shell.account().logger().logger().w("Report lists could not be loaded", std::nullopt,
                                              std::current_exception());
    }
}

void ReportsController::loadLists() {
    auto history = m_backend->loadHistory();
    auto pending = m_backend->loadPending();
    change([&](ReportsState& state) {
        state.history = std::move(history);
        state.pending = std::move(pending);
    });
}

void ReportsController::resetReading() {
    change([](ReportsState& state) {
        state.prepared.reset();
        state.result.reset();
        state.unconfirmed = false;
    });
    m_shell.setReportResult(std::nullopt);
}

void ReportsController::copyLink(const std::string& url) {
    m_desktop.copyText(QString::fromStdString(url));
    m_shell.message(report_text::kLinkCopied);
}

QCoro::Task<> ReportsController::generate(ReportReading reading, ReportSelection selection) {
    const QPointer<ReportsController> self(this);
    auto run = m_shell.action([self, reading, selection] { return generateReport(self, reading, selection); },
                              shell_area::kReport);
    co_await std::move(run);
}

QCoro::Task<> ReportsController::open(std::string url) {
    const QPointer<ReportsController> self(this);
    auto run = m_shell.action([self, url] { return openReport(self, url); }, shell_area::kReportFile);
    co_await std::move(run);
}

QCoro::Task<> ReportsController::savePdf(std::string url, std::string certificateId) {
    const QPointer<ReportsController> self(this);
    auto run = m_shell.action([self, url, certificateId] { return saveReport(self, url, certificateId); },
                              shell_area::kReportFile);
    co_await std::move(run);
}

QCoro::Task<> ReportsController::refresh() {
    const QPointer<ReportsController> self(this);
    auto run = m_shell.action([self] { return reloadLists(self); });
    co_await std::move(run);
}

QCoro::Task<> ReportsController::viewDealerInsight(std::string certificateId, std::string language) {
    const QPointer<ReportsController> self(this);
    auto run = m_shell.action(
        [self, certificateId, language] { return openDealerInsight(self, certificateId, language); });
    co_await std::move(run);
}

QCoro::Task<> ReportsController::retryPending(PreparedReport report) {
    const QPointer<ReportsController> self(this);
    auto run = m_shell.action([self, report] { return resubmitPending(self, report); });
    co_await std::move(run);
}

QCoro::Task<> ReportsController::generateReport(QPointer<ReportsController> self, ReportReading reading,
                                                ReportSelection selection) {
    if (!self) {
        co_return;
    }
    Json data = reportDataFor(reading, selection);
    if (!self->m_state.prepared) {
        auto preparing = self->m_backend->prepare(std::move(data), reading.traceFile);
        PreparedReport prepared = co_await std::move(preparing);
        if (!self) {
            co_return;
        }
        self->change([&](ReportsState& state) { state.prepared = std::move(prepared); });
    }
    const PreparedReport report = *self->m_state.prepared;
    if (self->m_state.unconfirmed) {
        if (!self->m_shell.isShown()) {
            co_return;
        }
        auto asking = self->m_desktop.confirm(previousOutcomeQuestion(report.certificateId));
        const bool retry = co_await std::move(asking);
        if (!self || !retry) {
            co_return;
        }
    }
    std::optional<ReportResult> result;
    try {
        auto submitting = self->m_backend->submit(report, reading.traceFile);
        result = co_await std::move(submitting);
    } catch (const ReportSubmissionException& failure) {
        if (self) {
            const bool unknown = failure.outcomeUnknown();
            self->change([unknown](ReportsState& state) { state.unconfirmed = unknown; });
        }
        throw;
    }
    if (!self) {
        co_return;
    }
    self->change([](ReportsState& state) { state.unconfirmed = false; });
    auto history = self->m_backend->loadHistory();
    auto pending = self->m_backend->loadPending();
    self->change([&](ReportsState& state) {
        state.result = result;
        state.history = std::move(history);
        state.pending = std::move(pending);
    });
    self->m_shell.setReportResult(resultJson(*result));
    emit self->m_shell.revealRequested(area_key::kReport, false);
}

QCoro::Task<> ReportsController::openReport(QPointer<ReportsController> self, std::string url) {
    if (!self) {
        co_return;
    }
    self->change([&url](ReportsState& state) {
        state.fileUrl = url;
        state.fileOpened = true;
    });
    if (!isWebReportAddress(url) || !self->m_desktop.openUrl(QString::fromStdString(url))) {
        throw StateError(report_text::kViewerUnavailable, ErrorReason::pdfFailed);
    }
    co_return;
}

QCoro::Task<> ReportsController::saveReport(QPointer<ReportsController> self, std::string url,
                                            std::string certificateId) {
    if (!self) {
        co_return;
    }
    self->change([&url](ReportsState& state) {
        state.fileUrl = url;
        state.fileOpened = false;
    });
    if (!isWebReportAddress(url)) {
        throw HttpClientError("PDF download refused an address that is not a secure web address.",
                              ErrorReason::pdfFailed);
    }
    auto choosing = self->m_desktop.chooseSavePath(QString::fromStdString(certificateId + ".pdf"));
    const std::optional<std::filesystem::path> target = co_await std::move(choosing);
    if (!self || !target) {
        co_return;
    }
    auto downloading = self->download(url);
    const QByteArray bytes = co_await std::move(downloading);
    const std::filesystem::path& file = *target;
    // The new file replaces the old one only once it is whole on disk.
    auto writing = runInBackground<void>(std::function<void()>([file, bytes] {
        writeFileAtomically(file, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    }));
    co_await std::move(writing);
    if (self) {
        self->m_shell.message(report_text::kPdfSaved);
    }
}

QCoro::Task<QByteArray> ReportsController::download(std::string url) {
    const std::shared_ptr<HttpClient> client = m_downloads();
    HttpRequest request;
    request.url = url;
    request.timeout = kDownloadTimeout;
    request.maxResponseBytes = kMaxPdfBytes;
    auto sending = client->send(std::move(request));
    const HttpResponse response = co_await std::move(sending);
    if (response.status != 200) {
        throw HttpClientError("PDF download failed (" + std::to_string(response.status) + ").", ErrorReason::pdfFailed);
    }
    co_return response.body;
}

QCoro::Task<> ReportsController::reloadLists(QPointer<ReportsController> self) {
    if (self) {
        self->loadLists();
    }
    co_return;
}

QCoro::Task<> ReportsController::openDealerInsight(QPointer<ReportsController> self, std::string certificateId,
                                                   std::string language) {
    if (!self) {
        co_return;
    }
    auto fetching = self->m_backend->dealerInsightPdf(std::move(certificateId), std::move(language));
    std::string url = co_await std::move(fetching);
    if (!self) {
        co_return;
    }
    auto opening = openReport(self, std::move(url));
    co_await std::move(opening);
}

QCoro::Task<> ReportsController::resubmitPending(QPointer<ReportsController> self, PreparedReport report) {
    if (!self) {
        co_return;
    }
    auto asking = self->m_desktop.confirm(pendingRetryQuestion());
    const bool retry = co_await std::move(asking);
    if (!self || !retry) {
        co_return;
    }
    auto submitting = self->m_backend->submit(std::move(report), std::nullopt);
    (void)co_await std::move(submitting);
    if (!self) {
        co_return;
    }
    auto loading = self->m_shell.initialize();
    co_await std::move(loading);
    if (self) {
        self->loadLists();
    }
}

} // namespace kelvara
