#pragma once

#include "cloud/auth_session_service.h"
#include "cloud/diagnostic_queue_fixture.h"
#include "localcloud/local_identity_service.h"
#include "platform/loopback_server_certificate.h"
#include "cloud/fake_routes.h"
#include "cloud/report_diagnostics.h"
#include "cloud/report_service.h"
#include "journal/logger_service.h"
#include "kit/manual_clock.h"
#include "kit/temp_dir.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvara::test {

/// The upload queue as the report service sees it: keeps every linked outcome, manages the
/// tests it is told to, and fails the linkage when asked.
class FakeReportDiagnostics final : public ReportDiagnostics {
public:
    struct Linked {
        std::optional<std::string> testId;
        std::string certificateId;
        std::string outcome;
        std::string error; ///< the failure's text, empty without one
    };

    QCoro::Task<> recordReport(std::optional<std::string> testId, std::string certificateId, std::string outcome,
                               std::exception_ptr error) override;
    QCoro::Task<bool> manages(std::optional<std::string> testId) override;

    std::vector<std::string> outcomes() const;

    std::vector<Linked> linked{};
    std::set<std::string> managed{};
    bool failLinking{false};
};

struct ReportAccount {
    std::string locale{"International"};
    bool voucherCustomer{false};
    std::string company{"Garage Nord"};
};

/// A signed-in account (identity fake, voucher API fake), the report API fake, a temporary support
/// folder and preferences file, the fake queue and storage, and the report service on a manual
/// clock.
class ReportServiceFixture {
public:
    static constexpr const char* kEmail = "tech@workshop.test";
    static constexpr const char* kPassword = "pass word 9";
    static constexpr const char* kDownloadUrl = "https://reports.example.test/r/KLV.pdf";

    explicit ReportServiceFixture(ReportAccount account = {});
    ~ReportServiceFixture();

    /// The service; `settings` replaces the deployment settings (for a missing or dead report URL).
    std::shared_ptr<ReportService> makeService(std::optional<Json> settings = {});
    Json deploymentSettings() const;

    /// Typical report data of the report form.
    static Json reportData();
    PreparedReport prepare(Json data = reportData(), std::optional<std::filesystem::path> logFile = {});

    std::filesystem::path pendingFile(const std::string& certificateId) const {
        return support.path() / "pending_reports" / (certificateId + ".json");
    }
    std::string historyKey() const;
    /// The raw preferences value of the history, as another instance would see it.
    std::optional<std::string> rawHistory() const;
    void setRawHistory(const std::string& value) const;
    PreferenceStore preferences() const;
    /// A preferences file in `folder`, standing in for the program's.
    static PreferenceStore preferencesIn(const std::filesystem::path& folder);

    /// The inner payload of a report API request.
    static Json innerPayload(const localcloud::HttpRequestSeen& request);

    TempDir support;
    ManualClock clock;
    LoggerService logger;
    localcloud::LocalIdentityService identity{loopbackServerCertificate()}; ///< serves the voucher API too
    FakeRoutes voucherApi;
    localcloud::LocalHttpsServer reportServer{loopbackServerCertificate()};
    FakeRoutes reportApi;
    std::unique_ptr<AuthSessionService> account;
    std::shared_ptr<FakeReportDiagnostics> diagnostics = std::make_shared<FakeReportDiagnostics>();
    std::shared_ptr<FakeDiagnosticStorage> storage = std::make_shared<FakeDiagnosticStorage>();
    std::shared_ptr<ReportService> service;
};

} // namespace kelvara::test
