#pragma once

#include "core/clock.h"
#include "core/deferred.h"
#include "core/deployment_settings.h"
#include "core/json.h"
#include "cloud/diagnostic_upload_storage.h"
#include "cloud/market_config.h"
#include "cloud/report_diagnostics.h"
#include "cloud/report_history.h"
#include "cloud/report_records.h"
#include "journal/app_identity.h"
#include "platform/http/http_client.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

class AuthSessionService;

struct ReportServiceOptions {
    HttpClientFactory httpFactory{}; ///< default: the platform client on `clock`
    Clock* clock{&Clock::system()};
    /// Where a report's log goes when the upload queue does not carry it; default: the account's.
    std::shared_ptr<DiagnosticStorage> storage{};
    std::optional<PreferenceStore> preferences{}; ///< default: the program's preference store
};

/// Turns the data of one battery test into a battery report of the report API: saves it as a
/// pending report first, submits it on the route of the account's market, records the confirmed
/// report in the account's history, consumes a voucher test and uploads the test's log when the
/// upload queue does not carry it. Lists pending reports and the history, and fetches dealer
/// insights and their PDFs.
///
/// Created through `create`: a submission keeps the service alive to its end.
class ReportService final : public std::enable_shared_from_this<ReportService> {
    struct Token {};

public:
    static constexpr std::chrono::seconds kRequestTimeout{25};
    static constexpr const char* kPendingFolder = "pending_reports";

    /// `uploads` is none when the application has no diagnostics folder.
    static std::shared_ptr<ReportService> create(AuthSessionService& auth, std::shared_ptr<ReportDiagnostics> uploads,
                                                 DeploymentSettings settings, ReportServiceOptions options = {});
    ReportService(Token, AuthSessionService& auth, std::shared_ptr<ReportDiagnostics> uploads,
                  DeploymentSettings settings, ReportServiceOptions options);
    ~ReportService();
    ReportService(const ReportService&) = delete;
    ReportService& operator=(const ReportService&) = delete;

    /// Sanitises the data, adds the account, a new certificate id and the application identity,
    /// saves the pending report and links it to the test's diagnostic record.
    [[nodiscard]] QCoro::Task<PreparedReport> prepare(Json reportData, std::optional<std::filesystem::path> logFile);
    /// Submits the report, or joins the submission of its certificate id already under way (whose
    /// log file then counts). A report already in the history is answered from there.
    [[nodiscard]] QCoro::Task<ReportResult> submit(PreparedReport report,
                                                   std::optional<std::filesystem::path> logFile = {});
    /// The signed-in account's pending reports, in the order the folder lists them; unreadable
    /// files are skipped.
    std::vector<PreparedReport> loadPending() const;
    /// The signed-in account's history, newest first; FormatError when it is not a list of objects.
    std::vector<Json> loadHistory() const;
    /// The dealer insight of the report, or none when the service answers with another status.
    [[nodiscard]] QCoro::Task<std::optional<Json>> dealerInsight(PreparedReport report);
    /// The download address of the dealer PDF of `certificateId`, in the account's market.
    [[nodiscard]] QCoro::Task<std::string> dealerInsightPdf(std::string certificateId, std::string language);

private:
    [[nodiscard]] QCoro::Task<ReportResult> trackedSubmit(PreparedReport report,
                                                          std::optional<std::filesystem::path> logFile);
    [[nodiscard]] QCoro::Task<ReportResult> requestReport(PreparedReport report,
                                                          std::optional<std::filesystem::path> logFile);
    [[nodiscard]] QCoro::Task<HttpResponse> postReport(HttpRequest request, std::string certificateId);
    [[nodiscard]] QCoro::Task<> storeConfirmed(std::string key, Json entry);
    [[nodiscard]] QCoro::Task<std::string> consumeTest();
    [[nodiscard]] QCoro::Task<> uploadReportLog(PreparedReport report, std::filesystem::path file);
    [[nodiscard]] QCoro::Task<> fetchDealerInsight(std::string key, PreparedReport report);
    [[nodiscard]] QCoro::Task<> link(std::optional<std::string> testId, std::string certificateId, std::string outcome,
                                     std::exception_ptr error);

    PreparedReport buildReport(const Json& reportData, const std::optional<std::filesystem::path>& logFile,
                               const AppIdentity& identity) const;
    std::string reportLogKey(const PreparedReport& report) const;
    ReportRouteConfig routesFor(const std::string& locale) const;
    /// False when the pending file exists and could not be removed.
    bool removePending(const std::string& certificateId) const;

    AuthSessionService& m_auth;
    std::shared_ptr<ReportDiagnostics> m_uploads;
    Clock& m_clock;
    std::shared_ptr<HttpClient> m_client;
    std::shared_ptr<DiagnosticStorage> m_storage;
    ReportHistory m_history;
    std::string m_baseUrl;
    std::exception_ptr m_settingProblem;
    std::map<std::string, Deferred<ReportResult>> m_inFlight;
};

/// "pending_reports/<certificate id>.json" in the application-support folder; FormatError for an
/// id that is not a certificate id, FileSystemError when the system reports no such folder.
std::filesystem::path pendingReportFile(const std::string& certificateId);

} // namespace kelvara
