#pragma once

#include "cloud/report_records.h"
#include "core/json.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

class ReportService;

/// The report work the window asks for; the program's is the report service, tests use a fake.
class ReportBackend {
public:
    virtual ~ReportBackend() = default;

    [[nodiscard]] virtual QCoro::Task<PreparedReport> prepare(Json reportData,
                                                              std::optional<std::filesystem::path> logFile) = 0;
    [[nodiscard]] virtual QCoro::Task<ReportResult> submit(PreparedReport report,
                                                           std::optional<std::filesystem::path> logFile) = 0;
    virtual std::vector<Json> loadHistory() const = 0;
    virtual std::vector<PreparedReport> loadPending() const = 0;
    [[nodiscard]] virtual QCoro::Task<std::string> dealerInsightPdf(std::string certificateId,
                                                                    std::string language) = 0;
};

/// The report service behind the window's reports.
std::shared_ptr<ReportBackend> reportBackendOf(std::shared_ptr<ReportService> service);

} // namespace kelvara
