/*
 * Provides the helpers behind the diagnostic queue tests. The fake storage counts calls, and it
 * either keeps the uploaded bytes, fails, or hangs until cancelled. The fixture builds a signed-in
 * account on the identity fake, a logger on a temporary support folder, records written by the
 * real journal, and queues on a manual clock. makeQueue reads deployment and trustedCertificates
 * when it is called, while busy is read on every query, so tests can change it after the queue
 * exists.
 */
#include "cloud/diagnostic_queue_fixture.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/paths.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_manifest.h"
#include "kit/run_sync.h"

#include <QFile>

namespace kelvara::test {

// Keys come back in the order items() walks them, which the tests use to check member order.
std::vector<std::string> jsonKeys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

QCoro::Task<> FakeDiagnosticStorage::upload(std::filesystem::path file, ObjectPathForIdentity objectPath,
                                            CancelSignal cancel) {
    // Counted before anything can throw, so failed and hung uploads are counted too.
    ++calls;
    QFile input(QString::fromStdString(file.string()));
    // The file is read before the mode is checked, so an unreadable file fails in every mode.
    if (!input.open(QIODevice::ReadOnly)) {
        throw FileSystemError("The fake storage cannot read the file", file.string());
    }
    QByteArray bytes = input.readAll();
    // duringUpload runs after the bytes are read and before the mode is checked. It can therefore
    // still change the mode, but not what is stored.
    if (duringUpload) {
        auto during = duringUpload();
        co_await std::move(during);
    }
    if (mode == Mode::fail) {
        throw SocketError("Connection refused by storage.test.");
    }
    // Both hang modes wait for the cancel signal and end by throwing. hangIgnoringCancel also
    // waits until releaseIgnoredCancels resolves m_ignoredCancels.
    if (mode == Mode::hang || mode == Mode::hangIgnoringCancel) {
        co_await cancel;
        cancelled = true;
        if (mode == Mode::hangIgnoringCancel) {
            Deferred<> released = m_ignoredCancels;
            co_await released;
        }
        throw HttpClientError("Request aborted.");
    }
    Stored item;
    // The object path is asked for only on success, always with the fixed identity id.
    item.path = objectPath(kIdentityId);
    item.bytes = std::move(bytes);
    stored.push_back(std::move(item));
}

DiagnosticQueueFixture::DiagnosticQueueFixture() {
    // The override must come before the logger starts, so every record lands in the temporary
    // folder.
    overrideApplicationSupportFolder(support.path());
    runSync(logger.initialize());
    for (const char* email : {kEmail, kOtherEmail}) {
        identity.addUser(
            {.email = email, .password = kPassword, .attributes = {{"email", email}, {"custom:company", kCompany}}});
    }
    // The account's deployment holds only the identity configuration and voucher URL. The report
    // API lives in the separate deployment object that queues read.
    account = std::make_unique<AuthSessionService>(
        logger,
        DeploymentSettings::fromJson(Json{{"cloudConfiguration", identity.cloudConfiguration()},
                                          {"voucherApiBaseUrl", identity.server().origin() + "/dev"}}),
        AuthSessionOptions{
            .httpFactory = makeHttpClientFactory({.extraCaCertificatesPem = {identity.server().certificatePem()}}),
            .tokenStore = [] { return std::make_shared<MemoryTokenStore>(); },
        });
    runSync(account->initialize());
    // Records made afterwards belong to kEmail; kOtherEmail exists for tests that switch accounts.
    signIn(kEmail);
}

DiagnosticQueueFixture::~DiagnosticQueueFixture() {
    // Hung transfers are released and the event loop spun so they finish before the folder
    // override is removed.
    storage->releaseIgnoredCancels();
    spinEventLoop();
    clearApplicationSupportFolderOverride();
}

void DiagnosticQueueFixture::signIn(const std::string& email) {
    runSync(account->signIn(email, kPassword));
}

std::string DiagnosticQueueFixture::recordTest(Json fields) {
    // Vehicle defaults that caller fields overwrite key by key.
    Json merged{{"brand", "Volvo"}, {"model", "EX30"}, {"vin", "YV1XZK9V0RA000001"}};
    for (const auto& [key, value] : fields.items()) {
        merged[key] = value;
    }
    const auto journal = runSync(logger.startTest(merged));
    journal->log("Connected to the gateway at 169.254.10.20 password=hunter2");
    journal->event("uds_response", Json{{"did", "F190"}, {"bytes", "62 F1 90"}});
    // Finishing the journal and then handing it back to the logger gives a completed record with a
    // pending manifest.
    runSync(journal->finish());
    logger.finishTest(journal);
    return journal->testId();
}

std::string DiagnosticQueueFixture::recordAbandoned(Json fields) {
    Json merged{{"brand", "Volvo"}, {"model", "EX30"}, {"vin", "YV1XZK9V0RA000001"}};
    for (const auto& [key, value] : fields.items()) {
        merged[key] = value;
    }
    auto journal = runSync(logger.startTest(merged));
    journal->log("Reading the battery controller");
    journal->capture()["responses"].push_back(Json{{"did", "F190"}});
    // A checkpoint writes the capture without finishing, so the manifest still says "recording".
    runSync(journal->checkpoint());
    const std::string id = journal->testId();
    logger.finishTest(journal);
    journal.reset();
    return id;
}

void DiagnosticQueueFixture::useOpsEndpoint(const localcloud::LocalHttpsServer& server) {
    // Trusting the server's certificate lets the queue's HTTPS client reach it.
    deployment[DeploymentSettings::kReportApiBaseUrlSetting] = server.origin() + "/dev";
    trustedCertificates = {server.certificatePem()};
}

std::shared_ptr<DiagnosticUploadService> DiagnosticQueueFixture::makeQueue(std::shared_ptr<DiagnosticStorage> chosen) {
    // The busy predicate captures this, so the fixture must outlive every queue it makes.
    return DiagnosticUploadService::create(
        [this] { return busy; }, logger, *account, chosen ? std::move(chosen) : storage,
        {.clock = &clock,
         .settings = DeploymentSettings::fromJson(deployment),
         .httpFactory = makeHttpClientFactory({.clock = &clock, .extraCaCertificatesPem = trustedCertificates})});
}

Json DiagnosticQueueFixture::manifest(const std::string& testId) const {
    return readDiagnosticJsonObject(queueFolder() / (testId + ".json"));
}

void DiagnosticQueueFixture::editManifest(const std::string& testId, const std::function<void(Json&)>& edit) {
    Json map = manifest(testId);
    edit(map);
    // The whole manifest is rewritten, so edits replace keys in place.
    runSync(writeDiagnosticJson(queueFolder() / (testId + ".json"), map));
}

} // namespace kelvara::test
