/*
 * Adapts the diagnostic upload queue to the narrower ReportDiagnostics interface that the report
 * service uses. Each call is forwarded unchanged to the shared queue, and the adapter keeps that
 * queue alive through its shared pointer.
 */
#include "cloud/report_diagnostics.h"

#include "cloud/diagnostic_upload_service.h"

namespace kelvara {
namespace {

class QueueReportDiagnostics final : public ReportDiagnostics {
public:
    explicit QueueReportDiagnostics(std::shared_ptr<DiagnosticUploadService> queue) : m_queue(std::move(queue)) {}

    [[nodiscard]] QCoro::Task<> recordReport(std::optional<std::string> testId, std::string certificateId,
                                             std::string outcome, std::exception_ptr error) override {
        return m_queue->recordReport(std::move(testId), std::move(certificateId), std::move(outcome), std::move(error));
    }

    [[nodiscard]] QCoro::Task<bool> manages(std::optional<std::string> testId) override {
        return m_queue->manages(std::move(testId));
    }

private:
    std::shared_ptr<DiagnosticUploadService> m_queue;
};

} // namespace

std::shared_ptr<ReportDiagnostics> reportDiagnosticsOf(std::shared_ptr<DiagnosticUploadService> uploads) {
    // With no queue, callers get a null pointer instead of an object wrapping nothing, so they
    // must test the result.
    if (!uploads) {
        return nullptr;
    }
    return std::make_shared<QueueReportDiagnostics>(std::move(uploads));
}

} // namespace kelvara
