#include "app/report_backend.h"

#include "cloud/report_service.h"

namespace kelvara {
namespace {

class ServiceBackend final : public ReportBackend {
public:
    explicit ServiceBackend(std::shared_ptr<ReportService> service) : m_service(std::move(service)) {}

    [[nodiscard]] QCoro::Task<PreparedReport> prepare(Json reportData,
                                                      std::optional<std::filesystem::path> logFile) override {
        return m_service->prepare(std::move(reportData), std::move(logFile));
    }
    [[nodiscard]] QCoro::Task<ReportResult> submit(PreparedReport report,
                                                   std::optional<std::filesystem::path> logFile) override {
        return m_service->submit(std::move(report), std::move(logFile));
    }
    std::vector<Json> loadHistory() const override { return m_service->loadHistory(); }
    std::vector<PreparedReport> loadPending() const override { return m_service->loadPending(); }
    [[nodiscard]] QCoro::Task<std::string> dealerInsightPdf(std::string certificateId, std::string language) override {
        return m_service->dealerInsightPdf(std::move(certificateId), std::move(language));
    }

private:
    std::shared_ptr<ReportService> m_service;
};

} // namespace

std::shared_ptr<ReportBackend> reportBackendOf(std::shared_ptr<ReportService> service) {
    return std::make_shared<ServiceBackend>(std::move(service));
}

} // namespace kelvara
