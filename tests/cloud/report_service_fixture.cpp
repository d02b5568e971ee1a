/*
 * Sets up a complete report-service environment for tests. It redirects the application support
 * folder to a temporary one, registers a user with a local identity fake that also serves the
 * voucher API, gives canned answers to the report API fake, signs that user in, and then creates
 * the ReportService on a shared manual clock. FakeReportDiagnostics stands in for the diagnostic
 * queue; it records every linkage call so tests can check the outcomes. The helpers read and write
 * the same preferences file the service uses, and they unwrap the requests the report API
 * received.
 */
#include "cloud/report_service_fixture.h"

#include "core/paths.h"
#include "kit/run_sync.h"

namespace kelvara::test {

QCoro::Task<> FakeReportDiagnostics::recordReport(std::optional<std::string> testId, std::string certificateId,
                                                  std::string outcome, std::exception_ptr error) {
    // The link is stored before the optional failure, so a failed linkage still shows up in linked
    // and outcomes().
    Linked link;
    link.testId = std::move(testId);
    link.certificateId = std::move(certificateId);
    link.outcome = std::move(outcome);
    link.error = error ? errorText(error) : std::string();
    linked.push_back(std::move(link));
    if (failLinking) {
        throw FileSystemError("Cannot write the diagnostic manifest", "diagnostic_queue");
    }
    co_return;
}

QCoro::Task<bool> FakeReportDiagnostics::manages(std::optional<std::string> testId) {
    // A missing test id is never managed.
    co_return (testId && managed.contains(*testId));
}

std::vector<std::string> FakeReportDiagnostics::outcomes() const {
    std::vector<std::string> result;
    for (const auto& item : linked) {
        result.push_back(item.outcome);
    }
    return result;
}

ReportServiceFixture::ReportServiceFixture(ReportAccount options) {
    // The override must come first so that the logger, the preferences file and the pending
    // reports all land in the temporary folder.
    overrideApplicationSupportFolder(support.path());
    runSync(logger.initialize());
    identity.addUser(
        {.email = kEmail,
         .password = kPassword,
         .groups = options.voucherCustomer ? Json("voucher_customers") : Json(),
         .attributes = {{"email", kEmail}, {"custom:company", options.company}, {"locale", options.locale}}});
    // Requests the identity server does not handle itself go to the voucher routes, which is why
    // the voucher base URL uses the identity server's origin.
    identity.setOtherRoutes(voucherApi.handler());
    reportServer.setHandler(reportApi.handler());
    // The canned balance is 3, and consuming a voucher reports 2, one fewer.
    voucherApi.answerJson("/voucher/balance", 200, R"({"remainingTests":3})");
    voucherApi.answerJson("/voucher/consume", 200, R"({"remainingTests":2})");
    reportApi.answerJson("/en", 200, dumpCompact(Json{{"download_url", kDownloadUrl}}));
    reportApi.answerJson("/dealer-insight/en", 200, R"({"summary":"Healthy pack"})");
    reportApi.answerJson("/v2/dealer-insight/pdf", 200, R"({"download_url":"https://reports.example.test/d/1.pdf"})");

    // The session's HTTP clients trust the identity server's certificate, and each session gets a
    // new in-memory token store, so no tokens outlive the fixture.
    account = std::make_unique<AuthSessionService>(
        logger, DeploymentSettings::fromJson(deploymentSettings()),
        AuthSessionOptions{
            .httpFactory = makeHttpClientFactory({.extraCaCertificatesPem = {identity.server().certificatePem()}}),
            .tokenStore = [] { return std::make_shared<MemoryTokenStore>(); },
        });
    runSync(account->initialize());
    runSync(account->signIn(kEmail, kPassword));
    service = makeService();
}

// waitUntil's result is ignored, so teardown goes on even if another holder of the service never
// lets go.
ReportServiceFixture::~ReportServiceFixture() {
    // A dealer-insight fetch still running holds the service; let it end before the fakes go.
    (void)waitUntil([this] { return service.use_count() == 1; });
    service.reset();
    clearApplicationSupportFolderOverride();
}

Json ReportServiceFixture::deploymentSettings() const {
    return Json{{"cloudConfiguration", identity.cloudConfiguration()},
                {"voucherApiBaseUrl", identity.server().origin() + FakeRoutes::kStage},
                {"reportApiBaseUrl", reportServer.origin() + FakeRoutes::kStage}};
}

std::shared_ptr<ReportService> ReportServiceFixture::makeService(std::optional<Json> settings) {
    // The same ManualClock drives both the HTTP client and the service, and the client trusts the
    // report server's certificate. Without an argument, the settings are the fixture's own
    // deployment settings.
    return ReportService::create(*account, diagnostics,
                                 DeploymentSettings::fromJson(settings.value_or(deploymentSettings())),
                                 ReportServiceOptions{
                                     .httpFactory = makeHttpClientFactory(
                                         {.clock = &clock, .extraCaCertificatesPem = {reportServer.certificatePem()}}),
                                     .clock = &clock,
                                     .storage = storage,
                                     .preferences = preferences(),
                                 });
}

PreferenceStore ReportServiceFixture::preferencesIn(const std::filesystem::path& folder) {
    // The file is preferences.ini inside the given folder, so a store made on the support folder
    // reads what the service's store writes.
    return PreferenceStore(folder / "preferences.ini");
}

PreferenceStore ReportServiceFixture::preferences() const {
    return preferencesIn(support.path());
}

Json ReportServiceFixture::reportData() {
    return Json{{"brand", "Volvo"},
                {"model", "EX30"},
                {"vin", "YV1XZK9V0RA000001"},
                {"license_plate", "ABC123"},
                {"Battery SoH", 93.5},
                {"diagnostic_test_id", "KLV-TEST-1767225600000-0123456789abcdef01234567"},
                {"diagnostic_transport", "DoIP"}};
}

PreparedReport ReportServiceFixture::prepare(Json data, std::optional<std::filesystem::path> logFile) {
    // runSync blocks until the service's prepare coroutine finishes and hands back its result, or
    // rethrows its exception.
    return runSync(service->prepare(std::move(data), std::move(logFile)));
}

std::string ReportServiceFixture::historyKey() const {
    return ReportHistory::keyFor(kEmail);
}

std::optional<std::string> ReportServiceFixture::rawHistory() const {
    // A new PreferenceStore on the same file is opened for every call.
    return preferences().text(historyKey());
}

void ReportServiceFixture::setRawHistory(const std::string& value) const {
    preferences().setText(historyKey(), value);
}

// The request body is a JSON envelope whose "body" member holds the payload as JSON text, so the
// payload is parsed twice.
Json ReportServiceFixture::innerPayload(const localcloud::HttpRequestSeen& request) {
    const Json envelope = parseJson(request.body.toStdString());
    return parseJson(envelope.at("body").get<std::string>());
}

} // namespace kelvara::test
