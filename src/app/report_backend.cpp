#include "app/report_backend.h"

#include "cloud/diagnostic_upload_service.h"
#include "cloud/report_service.h"

namespace kelvara {
namespace {

class ServiceBackend final : public ReportBackend {
public:
    explicit ServiceBackend(std::shared_ptr<ReportService> service) : m_service(std::move(service)) {}

    QCoro::Task<PreparedReport> prepare(Json reportData, std::optional<std::filesystem::path> logFile) override {
        return m_service->prepare(std::move(reportData), std::move(logFile));
    }
    QCoro::Task<ReportResult> submit(PreparedReport report, std::optional<std::filesystem::path> logFile) override {
        return m_service->submit(std::move(report), std::move(logFile));
    }
    std::vector<Json> loadHistory() const override { return m_service->loadHistory(); }
    std::vector<PreparedReport> loadPending() const override { return m_service->loadPending(); }
    QCoro::Task<std::string> dealerInsightPdf(std::string certificateId, std::string language) override {
        return m_service->dealerInsightPdf(std::move(certificateId), std::move(language));
    }

private:
    std::shared_ptr<ReportService> m_service;
};

class QueueDiagnostics final : public ReportDiagnostics {
public:
    explicit QueueDiagnostics(std::shared_ptr<DiagnosticUploadService> uploads) : m_uploads(std::move(uploads)) {}

    QCoro::Task<> recordReport(std::optional<std::string> testId, std::string certificateId, std::string outcome,
                               std::exception_ptr error) override {
        return m_uploads->recordReport(std::move(testId), std::move(certificateId), std::move(outcome),
                                       std::move(error));
    }
    QCoro::Task<bool> manages(std::optional<std::string> testId) override {
        return m_uploads->manages(std::move(testId));
    }

private:
    std::shared_ptr<DiagnosticUploadService> m_uploads;
};

} // namespace

std::shared_ptr<ReportBackend> reportBackendOf(std::shared_ptr<ReportService> service) {
    return std::make_shared<ServiceBackend>(std::move(service));
}

std::shared_ptr<ReportDiagnostics> reportDiagnosticsOf(std::shared_ptr<DiagnosticUploadService> uploads) {
    if (!uploads) {
        return nullptr;
    }
    return std::make_shared<QueueDiagnostics>(std::move(uploads));
}

} // namespace kelvara
