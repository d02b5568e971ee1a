/*
 * Prepares, submits and records battery reports of the report API for the signed-in account.
 * `prepare` builds a report with a fresh certificate id and saves it as a pending file before
 * anything is sent. `submit` runs at most one submission per certificate id: `trackedSubmit` adds
 * logging and diagnostic links around `requestReport`, which does the work. After a 200 answer
 * with a download address, the history entry is stored first. Then the pending file is removed,
 * the dealer insight is fetched in the background, a voucher test is consumed, the log is uploaded
 * and the entry is patched with the outcome. Failures that arise once the server may have created
 * the report are raised with `outcomeUnknown` set, so the user checks before sending again.
 */
#include "cloud/report_service.h"

#include "cloud/auth_session_service.h"
#include "cloud/diagnostic_upload_log.h"
#include "core/async.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "journal/logger_service.h"

#include <algorithm>
#include <cctype>

namespace kelvara {
namespace {

// These four texts are added to a confirmed result's warnings instead of being thrown, because the
// report already exists when they arise.
constexpr const char* kPendingRemovalWarning =
    "Report created; its saved submission could not be removed. The confirmed report ID will be reused.";
constexpr const char* kVoucherWarning =
    "Report created; voucher update needs verification. No automatic repeat was sent.";
constexpr const char* kLogUploadWarning = "Report created; diagnostic log upload failed. Keep the local log.";
constexpr const char* kHistoryUpdateWarning = "Report created; its entry in the report history could not be updated.";

/// The server created the report, but this computer could not keep the history entry for it.
class UnsavedReportException : public ReportSubmissionException {
public:
    using ReportSubmissionException::ReportSubmissionException;
};

/// The outcome linked for a failed submission: a report known to exist is not a failed one.
std::string failedOutcome(const std::exception_ptr& failure) {
    // Rethrows only to test the dynamic type. An unsaved but created report is linked as unknown;
    // every other failure is linked as failed, including outcome-unknown time-outs and connection
    // failures.
    try {
        std::rethrow_exception(failure);
    } catch (const UnsavedReportException&) {
        return "report_outcome_unknown";
    } catch (...) {
        return "report_failed";
    }
}

// Accepts exactly the shape that generateCertificateId produces. This also keeps separators and
// dots out of the id before pendingReportFile turns it into a file name.
bool isCertificateId(std::string_view id) {
    constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // 19 = 4 for "KLV-" + 8 date digits + 1 dash + 6 code symbols; index 12 is the dash that
    // follows the eight digits.
    if (id.size() != 19 || !id.starts_with("KLV-") || id[12] != '-') {
        return false;
    }
    // Indices 4 to 11 are the digits; substr(13) is the last six symbols.
    const auto date = id.substr(4, 8);
    const auto code = id.substr(13);
    // The cast is needed because std::isdigit on a negative char value is undefined.
    return std::all_of(date.begin(), date.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
           std::all_of(code.begin(), code.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

/// The payload's "diagnostic_test_id" as text, none when it has none.
std::optional<std::string> testIdOf(const Json& payload) {
    // A missing member and an explicit null both give none; any other value goes through jsonText.
    const Json id = memberOrNull(payload, "diagnostic_test_id");
    if (id.is_null()) {
        return std::nullopt;
    }
    return jsonText(id);
}

// The record shared by the submission's log lines and by preparedData; "test_id" stays null when
// the payload has no test id.
Json submissionData(const PreparedReport& report) {
    Json data = Json::object();
    data["test_id"] = memberOrNull(report.payload, "diagnostic_test_id");
    data["certificate_id"] = report.certificateId;
    return data;
}

// Adds the version fields for the "Report prepared" log line only.
Json preparedData(const PreparedReport& report) {
    Json data = submissionData(report);
    data["app_version"] = memberOrNull(report.payload, "app_version");
    data["build_number"] = memberOrNull(report.payload, "build_number");
    return data;
}

// Keeps the raw answer body, so the debug and rejection log lines show what the server said.
Json responseData(const std::string& certificateId, const HttpResponse& response) {
    Json data = Json::object();
    data["certificate_id"] = certificateId;
    data["http_status"] = response.status;
    data["response_body"] = response.body.toStdString();
    return data;
}

/// A request of the report API: JSON, within the whole-request limit.
HttpRequest jsonPost(std::string url, const std::string& body) {
    // kRequestTimeout (25 seconds) bounds the whole request, not only the connection.
    return HttpRequest::jsonPost(std::move(url), QByteArray::fromStdString(body), ReportService::kRequestTimeout);
}

/// The report request: sent once, since every request that reaches the server may create a report.
HttpRequest reportSubmission(std::string url, const std::string& body) {
    HttpRequest request = jsonPost(std::move(url), body);
    // A second POST of the same body could create a second report, so the request is flagged to go
    // out a single time.
    request.sendOnce = true;
    return request;
}

// Gives empty text when the member is absent or null; callers treat empty as missing.
std::string downloadUrlOf(const Json& answer) {
    const Json url = memberOrNull(answer, "download_url");
    return url.is_null() ? std::string() : jsonText(url);
}

// Returns the exception without throwing it, with `outcomeUnknown` set and no reason.
ReportSubmissionException keepCertificate(const std::string& problem, const std::string& certificateId) {
    return ReportSubmissionException(
        problem + " Keep certificate " + certificateId + " and verify the report before retrying.", true);
}

/// The download address of a 200 answer; every way it can be missing leaves the outcome unknown.
std::string confirmedDownloadUrl(const HttpResponse& response, const std::string& certificateId) {
    // UnexpectedApiResponse derives from FormatError, so it must be caught first; otherwise the
    // general handler would take it and report "unreadable".
    Json answer;
    try {
        answer = decodeApiResponse(response.body.toStdString());
    } catch (const UnexpectedApiResponse&) {
        throw keepCertificate("The report server returned an unexpected response.", certificateId);
    } catch (const FormatError&) {
        throw keepCertificate("The report server returned an unreadable response.", certificateId);
    }
    std::string url = downloadUrlOf(answer);
    // An empty text counts as missing too, like an absent member.
    if (url.empty()) {
        throw keepCertificate("The server response has no report URL.", certificateId);
    }
    return url;
}

// Builds the history record of a confirmed report from the payload, the server's download address
// and the route's report language.
Json historyEntry(const PreparedReport& report, const std::string& downloadUrl, const ReportRouteConfig& routes,
                  bool voucherCustomer) {
    const Json& payload = report.payload;
    Json entry = Json::object();
    entry["certificate_id"] = report.certificateId;
    entry["download_url"] = downloadUrl;
    entry["test_time"] = report.testTimeText();
    entry["brand"] = memberOrNull(payload, "brand");
    entry["model"] = memberOrNull(payload, "model");
    entry["vin"] = memberOrNull(payload, "vin");
    const Json carName = memberOrNull(payload, "car_name");
    // When the payload has no car name, brand and model are joined with a space, so brand "A" and
    // model "B" give "A B".
    entry["car_name"] = carName.is_null() ? Json(jsonText(entry["brand"]) + " " + jsonText(entry["model"])) : carName;
    entry["report_language"] = routes.reportLanguage;
    // The plate member is written only when the payload has one, so entries without a plate have
    // no such member.
    const Json plate = memberOrNull(payload, "license_plate");
    if (!plate.is_null()) {
        entry["license_plate"] = plate;
    }
    // "pending" is replaced by consumeTest's "confirmed" or "unknown" before the completion patch.
    entry["voucher_consumption"] = voucherCustomer ? "pending" : "not_applicable";
    return entry;
}

// The completion patch carries only these two members of the entry.
Json completionMembers(const Json& entry) {
    Json members = Json::object();
    members["voucher_consumption"] = entry["voucher_consumption"];
    members["warnings"] = entry["warnings"];
    return members;
}

Json dealerInsightMember(Json insight) {
    Json members = Json::object();
    members["dealer_insight"] = std::move(insight);
    return members;
}

// Embedded in the payload as "userData" at the time the report is built.
Json userData(const AuthSessionService& auth) {
    Json user = Json::object();
    user["email"] = auth.email();
    user["companyName"] = auth.companyName();
    user["locale"] = auth.locale();
    return user;
}

/// The dealer PDF speaks the legacy routes' codes for Danish and Norwegian.
std::string dealerPdfLanguage(const std::string& language) {
    // For example "da" gives "dk" and "nb" gives "no"; "de" or any other code passes unchanged.
    if (language == "da") {
        return "dk";
    }
    if (language == "nb") {
        return "no";
    }
    return language;
}

std::string dealerPdfBody(const std::string& certificateId, const std::string& language) {
    Json body = Json::object();
    body["certificate_id"] = certificateId;
    body["report_language"] = dealerPdfLanguage(language);
    return dumpCompact(body);
}

/// Holds while `auth` is signed in with `email`.
std::function<bool()> whileSignedInAs(const AuthSessionService& auth, std::string email) {
    // Captures `auth` by reference, so the check must not outlive the service. It is evaluated on
    // each call, so a sign-out or an account switch during an upload makes it false.
    return [&auth, email = std::move(email)] { return auth.signedIn() && auth.email() == email; };
}

// None when the system reports no application-support folder.
std::optional<std::filesystem::path> pendingFolder() {
    const auto support = applicationSupportFolder();
    if (!support) {
        return std::nullopt;
    }
    return *support / ReportService::kPendingFolder;
}

// pendingReportFile validates the id first and throws FormatError or FileSystemError before any
// folder is created.
void savePending(const PreparedReport& report) {
    const auto file = pendingReportFile(report.certificateId);
    std::error_code error;
    // The error_code overload reports a failure instead of throwing; a folder that already exists
    // is not an error.
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) {
        throw FileSystemError("Cannot create folder (OS Error: " + error.message() + ")", file.parent_path().string());
    }
    writeFileAtomically(file, dumpCompact(report.toJson()));
}

std::optional<PreparedReport> readPending(const std::filesystem::path& file) {
    // Any Error (unreadable file, text that is not JSON, wrong shape) gives none, so loadPending
    // skips that file; exceptions of other types still propagate.
    try {
        return PreparedReport::fromJson(parseJson(readFile(file), file.filename().string()));
    } catch (const Error&) {
        return std::nullopt;
    }
}

} // namespace

// The id is checked before it becomes a file name, so it can never name a file outside the pending
// folder.
std::filesystem::path pendingReportFile(const std::string& certificateId) {
    if (!isCertificateId(certificateId)) {
        throw FormatError("The certificate id is not valid.");
    }
    const auto folder = pendingFolder();
    if (!folder) {
        throw FileSystemError("The system reports no application-support folder", ReportService::kPendingFolder);
    }
    return *folder / (certificateId + ".json");
}

// Token is private, so only `create` can construct the service. This guarantees shared ownership,
// which shared_from_this in the coroutines requires.
std::shared_ptr<ReportService> ReportService::create(AuthSessionService& auth,
                                                     std::shared_ptr<ReportDiagnostics> uploads,
                                                     DeploymentSettings settings, ReportServiceOptions options) {
    return std::make_shared<ReportService>(Token{}, auth, std::move(uploads), std::move(settings), std::move(options));
}

// `options.clock` is dereferenced, so it must be non-null and must outlive the service. The HTTP
// client, storage and history fall back to defaults when the options leave them empty, and the
// default storage receives the same HTTP factory.
ReportService::ReportService(Token, AuthSessionService& auth, std::shared_ptr<ReportDiagnostics> uploads,
                             DeploymentSettings settings, ReportServiceOptions options)
    : m_auth(auth), m_uploads(std::move(uploads)), m_clock(*options.clock),
      m_client(options.httpFactory ? options.httpFactory() : makeHttpClientFactory({.clock = options.clock})()),
      m_storage(options.storage ? std::move(options.storage)
                                : makeAccountDiagnosticStorage(auth, settings, options.httpFactory)),
      m_history(options.preferences ? std::move(*options.preferences) : PreferenceStore::program(), auth.logger(),
                *options.clock) {
    // A bad setting is kept instead of thrown, so construction succeeds and each routesFor call
    // rethrows the same problem.
    try {
        m_baseUrl = MarketConfig::reportApiBaseUrl(settings);
    } catch (...) {
        m_settingProblem = std::current_exception();
    }
}

// Coroutines hold `self`, so this runs only after every started coroutine has released it.
ReportService::~ReportService() {
    m_client->close();
}

// ---- preparing ----

QCoro::Task<PreparedReport> ReportService::prepare(Json reportData, std::optional<std::filesystem::path> logFile) {
    // Keeps the service alive across the suspension points below, even if the caller drops its
    // reference.
    const auto self = shared_from_this();
    auto loadTask = AppIdentity::load();
    const AppIdentity identity = co_await std::move(loadTask);
    // Sign-in is checked after the identity load because the session may change while that load is
    // awaited.
    if (!m_auth.signedIn()) {
        throw StateError("Please sign in first.", ErrorReason::sessionUnverified);
    }
    const PreparedReport report = buildReport(reportData, logFile, identity);
    // The report is on disk before it is linked or returned. If saving throws, nothing is linked
    // and no report is returned.
    savePending(report);
    m_auth.logger().logger().i("Report prepared", preparedData(report));
    // An empty exception_ptr marks a link without a failure.
    auto linkTask = link(testIdOf(report.payload), report.certificateId, "prepared", std::exception_ptr());
    co_await std::move(linkTask);
    co_return report;
}

PreparedReport ReportService::buildReport(const Json& reportData, const std::optional<std::filesystem::path>& logFile,
                                          const AppIdentity& identity) const {
    // Anything other than an object, including null or a list, is rejected before any time or id
    // is taken.
    if (!reportData.is_object()) {
        throw FormatError("The report data is not a JSON object.", ErrorReason::reportFailed);
    }
    PreparedReport report;
    // The time is read once, so the certificate id's date and the report's test time always agree.
    report.testTime = toLocalTime(m_clock.utcNow());
    report.certificateId = generateCertificateId(report.testTime);
    report.ownerEmail = m_auth.email();
    report.locale = m_auth.locale();
    // Sanitising comes first. The members added after it overwrite same-named members of the
    // caller's data, and the identity members, written last, overwrite any earlier ones.
    report.payload = sanitizeReportData(reportData);
    report.payload["userData"] = userData(m_auth);
    report.payload["certificate_id"] = report.certificateId;
    const Json identityMembers = identity.toJson();
    for (const auto& [name, value] : identityMembers.items()) {
        report.payload[name] = value;
    }
    // Storing the path lets a later submit without a log file, such as a retry from loadPending,
    // still upload the log.
    if (logFile) {
        report.logFilePath = logFile->string();
    }
    return report;
}

// ---- submitting ----

QCoro::Task<ReportResult> ReportService::submit(PreparedReport report, std::optional<std::filesystem::path> logFile) {
    const auto self = shared_from_this();
    const std::string certificateId = report.certificateId;
    // A second call for the same certificate id awaits the running submission's Deferred, so its
    // own report and log file are ignored.
    const auto running = m_inFlight.find(certificateId);
    if (running != m_inFlight.end()) {
        // A copy is awaited because the map entry is erased when the first submission ends.
        const Deferred<ReportResult> shared = running->second;
        co_return co_await shared;
    }
    Deferred<ReportResult> outcome;
    // The entry is placed before the first co_await, so a call arriving while this submission is
    // suspended finds it.
    m_inFlight.emplace(certificateId, outcome);
    auto submission = settled(trackedSubmit(std::move(report), std::move(logFile)));
    const Settled<ReportResult> result = co_await std::move(submission);
    // Erased before settling the Deferred, so a later submit after a failure starts a new attempt
    // instead of joining a finished one.
    m_inFlight.erase(certificateId);
    if (!result) {
        // Joined callers receive the same exception that this caller rethrows.
        outcome.reject(result.failure);
        std::rethrow_exception(result.failure);
    }
    outcome.resolve(*result.value);
    co_return *result.value;
}

QCoro::Task<ReportResult> ReportService::trackedSubmit(PreparedReport report,
                                                       std::optional<std::filesystem::path> logFile) {
    const Json data = submissionData(report);
    const auto testId = testIdOf(report.payload);
    m_auth.logger().logger().i("Report submission started", data);
    // `report` is passed as a copy because its certificate id is still needed for the links below.
    auto request = settled(requestReport(report, std::move(logFile)));
    const Settled<ReportResult> result = co_await std::move(request);
    if (result) {
        m_auth.logger().logger().i("Report submission confirmed", data);
        auto linkTask = link(testId, report.certificateId, "report_complete", std::exception_ptr());
        co_await std::move(linkTask);
        co_return *result.value;
    }
    // No stack trace is kept for C++ exceptions; the error's text form stands in.
    m_auth.logger().logger().e("Report submission failed", result.failure, std::nullopt, data);
    // The link's outcome comes from the exception type; the original exception is then rethrown
    // unchanged.
    auto linkTask = link(testId, report.certificateId, failedOutcome(result.failure), result.failure);
    co_await std::move(linkTask);
    std::rethrow_exception(result.failure);
}

QCoro::Task<ReportResult> ReportService::requestReport(PreparedReport report,
                                                       std::optional<std::filesystem::path> logFile) {
    // A report belongs to the account that prepared it; a different signed-in account cannot
    // submit it.
    if (!m_auth.signedIn() || report.ownerEmail != m_auth.email()) {
        throw StateError("Sign in with the account that created this scan.", ErrorReason::sessionUnverified);
    }
    const std::string& id = report.certificateId;
    // History entries are grouped per account email.
    const std::string key = ReportHistory::keyFor(m_auth.email());
    // An unreadable history that may hold this report stops the request: the report may exist.
    if (const auto stored = m_history.entryOf(key, id)) {
        co_return ReportResult::fromJson(*stored);
    }
    const bool voucherCustomer = m_auth.voucherCustomer();
    const auto balance = m_auth.voucherBalance();
    // Only a known balance below 1 blocks; an unknown balance (none) lets the request go ahead.
    if (voucherCustomer && balance && *balance < 1) {
        throw StateError("No tests remain. Please redeem a voucher.");
    }
    // Rethrows the stored setting problem, if there is one, before any request is sent.
    const ReportRouteConfig routes = routesFor(report.locale);
    const Json payload = withReportLanguage(report.payload, routes);
    m_auth.logger().logger().d("Report request payload", payload);

    auto postReportTask = postReport(reportSubmission(routes.reportUrl, encodeReportRequestBody(payload)), id);
    const HttpResponse response = co_await std::move(postReportTask);
    m_auth.logger().logger().d("Report service response", responseData(id, response));
    // The outcome is unknown only for server errors: 503 sets it, while 400 or 404 leave it unset.
    if (response.status != 200) {
        m_auth.logger().logger().w("Report service rejected request", responseData(id, response));
        throw ReportSubmissionException("Report service returned HTTP " + std::to_string(response.status) +
                                            ". The saved scan has certificate " + id + ".",
                                        response.status >= 500);
    }
    // confirmedDownloadUrl throws outcome-unknown errors before anything is stored, so a bad 200
    // answer leaves the pending file in place.
    Json entry = historyEntry(report, confirmedDownloadUrl(response, id), routes, voucherCustomer);
    auto storeConfirmedTask = storeConfirmed(key, entry);
    // The history entry is stored before the pending file is removed. If storing throws
    // UnsavedReportException, the pending file stays.
    co_await std::move(storeConfirmedTask);

    std::vector<std::string> warnings;
    if (!removePending(id)) {
        warnings.emplace_back(kPendingRemovalWarning);
    }
    // Not awaited. The insight fetch keeps the service alive on its own, and its failures never
    // reach this submission.
    detach(fetchDealerInsight(key, report));
    // consumeTest never throws; any result other than "confirmed" only adds a warning.
    if (voucherCustomer) {
        auto consumeTestTask = consumeTest();
        const std::string consumption = co_await std::move(consumeTestTask);
        entry["voucher_consumption"] = consumption;
        if (consumption != "confirmed") {
            warnings.emplace_back(kVoucherWarning);
        }
    }
    // A log file given to this call wins over the path saved in the report.
    std::optional<std::filesystem::path> log = logFile;
    if (!log && report.logFilePath) {
        log = *report.logFilePath;
    }
    if (log) {
        // Upload failures, including a missing file, become a warning because the report already
        // exists.
        auto upload = settled(uploadReportLog(report, *log));
        const Settled<void> uploaded = co_await std::move(upload);
        if (!uploaded) {
            warnings.emplace_back(kLogUploadWarning);
        }
    }
    entry["warnings"] = warnings;
    auto completing = settled(m_history.patch(key, id, completionMembers(entry)));
    const Settled<void> completed = co_await std::move(completing);
    if (!completed) {
        // The report exists and is charged: a failure here would invite a second submission.
        m_auth.logger().logger().w("Report history update failed", std::nullopt, completed.failure);
        entry["warnings"].push_back(kHistoryUpdateWarning);
    }
    // The result carries every warning collected above, including the history warning when the
    // patch failed.
    co_return ReportResult::fromJson(entry);
}

// Four transport failures become outcome-unknown submission exceptions; other exceptions, and any
// HTTP status, pass through unchanged. Only the time-out message names the certificate.
QCoro::Task<HttpResponse> ReportService::postReport(HttpRequest request, std::string certificateId) {
    try {
        auto sendTask = m_client->send(std::move(request));
        co_return co_await std::move(sendTask);
    } catch (const TimeoutError&) {
        throw ReportSubmissionException("The report request timed out. Its server outcome is unknown. The saved scan "
                                        "keeps certificate " +
                                            certificateId + "; verify before retrying.",
                                        true, ErrorReason::requestUnconfirmed);
    } catch (const SocketError&) {
        throw ReportSubmissionException("The connection failed. The scan is saved locally; the server outcome may be "
                                        "unknown. Verify before retrying.",
                                        true, ErrorReason::requestUnconfirmed);
    } catch (const HttpClientError&) {
        throw ReportSubmissionException(
            "The connection failed. Keep the saved certificate and verify the server outcome before retrying.", true,
            ErrorReason::requestUnconfirmed);
    } catch (const TlsHandshakeError&) {
        throw ReportSubmissionException(
            "The connection failed. Keep the saved certificate and verify the server outcome before retrying.", true,
            ErrorReason::requestUnconfirmed);
    }
}

QCoro::Task<> ReportService::storeConfirmed(std::string key, Json entry) {
    // The id is read before `entry` is moved into the store call, for use in the error message.
    const std::string id = entry["certificate_id"].get<std::string>();
    auto storing = settled(m_history.store(std::move(key), std::move(entry)));
    const Settled<void> stored = co_await std::move(storing);
    if (!stored) {
        // The server has created the report: a plain failure would invite a second one.
        m_auth.logger().logger().w("Report history write failed", std::nullopt, stored.failure);
        throw UnsavedReportException("The report server created the report, but this computer could not save it. "
                                     "Keep certificate " +
                                         id + " and verify the report outcome before retrying.",
                                     true, ErrorReason::requestUnconfirmed);
    }
}

// Any failure, whether of the token or of the consumption, is logged and gives "unknown" instead
// of propagating.
QCoro::Task<std::string> ReportService::consumeTest() {
    try {
        auto idTokenTask = m_auth.idToken();
        const std::string token = co_await std::move(idTokenTask);
        auto consumeTask = m_auth.voucherService().consume(token);
        const auto remaining = co_await std::move(consumeTask);
        // The balance is updated only after the voucher service confirmed the consumption.
        m_auth.setVoucherBalance(remaining);
        co_return "confirmed";
    } catch (...) {
        m_auth.logger().logger().w("Voucher consumption needs verification", std::nullopt, std::current_exception());
    }
    co_return "unknown";
}

QCoro::Task<> ReportService::uploadReportLog(PreparedReport report, std::filesystem::path file) {
    // When the upload queue manages this test's log, no second upload is made. Without a queue,
    // the log is always uploaded here.
    bool managed = false;
    if (m_uploads) {
        auto managesTask = m_uploads->manages(testIdOf(report.payload));
        managed = co_await std::move(managesTask);
    }
    if (managed) {
        co_return;
    }
    std::error_code error;
    // A missing path, or one that is not a regular file, throws; requestReport turns that into the
    // log-upload warning.
    if (!std::filesystem::is_regular_file(file, error)) {
        throw StateError("Diagnostic log missing.");
    }
    std::function<bool()> ownerCheck = whileSignedInAs(m_auth, report.ownerEmail);
    // The owner check stops the upload when the report's account is no longer the signed-in one.
    auto uploadProtectedDiagnosticTask = uploadProtectedDiagnostic(*m_storage, std::move(file), reportLogKey(report),
                                                                   std::move(ownerCheck), m_clock);
    co_await std::move(uploadProtectedDiagnosticTask);
}

// Gives "<company>/logs/<brand>_<model>_<vin>_<time>.log"; the time stamp is the local test time's
// count formatted as a UtcTime.
std::string ReportService::reportLogKey(const PreparedReport& report) const {
    // Every part passes the key segment rule, so no outside text can add a folder to the key.
    const Json company = m_auth.companyName();
    const auto segment = [&](std::string_view name) {
        const Json value = memberOrNull(report.payload, name);
        return diagnosticKeySegment(&value);
    };
    return diagnosticKeySegment(&company) + "/logs/" + segment("brand") + "_" + segment("model") + "_" +
           segment("vin") + "_" + formatCompactUtc(UtcTime{report.testTime.time_since_epoch()}) + ".log";
}

// A pending file that does not exist gives true, since remove with an error_code then reports no
// error. An invalid id or a missing support folder gives false.
bool ReportService::removePending(const std::string& certificateId) const {
    try {
        const auto file = pendingReportFile(certificateId);
        std::error_code error;
        std::filesystem::remove(file, error);
        return !error;
    } catch (const Error&) {
        return false;
    }
}

// Every route lookup goes through here, so a bad base URL setting fails each call that needs a
// route.
ReportRouteConfig ReportService::routesFor(const std::string& locale) const {
    if (m_settingProblem) {
        std::rethrow_exception(m_settingProblem);
    }
    return MarketConfig::reportRouteConfig(locale, m_baseUrl);
}

// Without an upload queue this does nothing. A failed record is only logged, so diagnostic
// bookkeeping never fails a prepare or a submission.
QCoro::Task<> ReportService::link(std::optional<std::string> testId, std::string certificateId, std::string outcome,
                                  std::exception_ptr error) {
    if (!m_uploads) {
        co_return;
    }
    auto recording = settled(
        m_uploads->recordReport(std::move(testId), std::move(certificateId), std::move(outcome), std::move(error)));
    const Settled<void> linked = co_await std::move(recording);
    if (!linked) {
        m_auth.logger().logger().w("Diagnostic report association retained for support", std::nullopt, linked.failure);
    }
}

// ---- listing ----

std::vector<PreparedReport> ReportService::loadPending() const {
    // No support folder, or no pending folder yet, gives an empty list instead of an error.
    std::vector<PreparedReport> reports;
    const auto folder = pendingFolder();
    std::error_code error;
    if (!folder || !std::filesystem::is_directory(*folder, error)) {
        return reports;
    }
    // Runs before the listing, so removeStaleTemporaries acts on the folder before any file is
    // read.
    removeStaleTemporaries(*folder);
    // With an error_code, an iteration failure ends the listing instead of throwing.
    for (const auto& item : std::filesystem::directory_iterator(*folder, error)) {
        const auto& path = item.path();
        // is_regular_file follows links, so symbolic links need their own check to be skipped.
        if (path.extension() != ".json" || !item.is_regular_file(error) || item.is_symlink(error)) {
            continue;
        }
        auto report = readPending(path);
        // Files of other accounts stay on disk but are not listed.
        if (report && report->ownerEmail == m_auth.email()) {
            reports.push_back(std::move(*report));
        }
    }
    return reports;
}

std::vector<Json> ReportService::loadHistory() const {
    return m_history.load(ReportHistory::keyFor(m_auth.email()));
}

// ---- dealer insight ----

QCoro::Task<std::optional<Json>> ReportService::dealerInsight(PreparedReport report) {
    const auto self = shared_from_this();
    // The insight request carries the same payload and report language as the submission, on the
    // report's own locale.
    const ReportRouteConfig routes = routesFor(report.locale);
    const std::string body = encodeReportRequestBody(withReportLanguage(report.payload, routes));
    auto sendTask = m_client->send(jsonPost(routes.dealerInsightUrl, body));
    const HttpResponse response = co_await std::move(sendTask);
    if (response.status != 200) {
        co_return std::nullopt;
    }
    // A 200 answer that cannot be decoded throws FormatError or UnexpectedApiResponse instead of
    // giving none.
    co_return decodeApiResponse(response.body.toStdString());
}

QCoro::Task<> ReportService::fetchDealerInsight(std::string key, PreparedReport report) {
    const auto self = shared_from_this();
    auto fetching = settled(dealerInsight(report));
    const Settled<std::optional<Json>> insight = co_await std::move(fetching);
    // A failed fetch or a none answer leaves the history entry without an insight.
    if (!insight || !*insight.value) {
        co_return;
    }
    Json members = dealerInsightMember(**insight.value);
    auto patching = settled(m_history.patch(std::move(key), report.certificateId, std::move(members)));
    // A history that cannot take the insight keeps the report without it.
    [[maybe_unused]] const Settled<void> patched = co_await std::move(patching);
}

QCoro::Task<std::string> ReportService::dealerInsightPdf(std::string certificateId, std::string language) {
    const auto self = shared_from_this();
    // Routes come from the account's locale; `language` only selects the PDF's language in the
    // body.
    const ReportRouteConfig routes = routesFor(m_auth.locale());
    auto sendTask = m_client->send(jsonPost(routes.dealerPdfUrl, dealerPdfBody(certificateId, language)));
    const HttpResponse response = co_await std::move(sendTask);
    // Unlike dealerInsight, a status other than 200 is an error here.
    if (response.status != 200) {
        throw StateError("Dealer PDF HTTP " + std::to_string(response.status));
    }
    std::string url = downloadUrlOf(decodeApiResponse(response.body.toStdString()));
    if (url.empty()) {
        throw StateError("Dealer PDF response has no URL.");
    }
    co_return url;
}

} // namespace kelvara
