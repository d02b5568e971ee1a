#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace kelvara {

class DiagnosticUploadService;

/// What the report service asks of the diagnostic upload queue: to link each report outcome to
/// the test's diagnostic record, and whether the queue carries a test's log itself.
class ReportDiagnostics {
public:
    virtual ~ReportDiagnostics() = default;

    /// `outcome` is "prepared", "report_complete", "report_failed" (with the failure) or
    /// "report_outcome_unknown" (with the failure: the server created the report, this computer
    /// could not record it).
    [[nodiscard]] virtual QCoro::Task<> recordReport(std::optional<std::string> testId, std::string certificateId,
                                                     std::string outcome, std::exception_ptr error) = 0;
    /// True when the queue manages the record of `testId` for the signed-in account.
    [[nodiscard]] virtual QCoro::Task<bool> manages(std::optional<std::string> testId) = 0;
};

/// The upload queue as the report service sees it; none when there is no queue.
std::shared_ptr<ReportDiagnostics> reportDiagnosticsOf(std::shared_ptr<DiagnosticUploadService> uploads);

} // namespace kelvara
