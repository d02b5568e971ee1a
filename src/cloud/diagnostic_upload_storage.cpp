/*
 * Uploads a local diagnostic file to the signed-in identity's cloud storage and limits how long
 * the transfer may take. On each upload, S3DiagnosticStorage reads the cloud configuration from
 * the deployment settings and awaits a session for the identity id and credentials. It reads and
 * hashes the file on a background thread, asks the path callback for the key, and sends one
 * PutObject. uploadProtectedDiagnostic wraps any DiagnosticStorage: it checks the owner before
 * starting, races the settled upload against a time-out, then fires the cancel signal and allows a
 * short grace period before rethrowing the time-out.
 */
#include "cloud/diagnostic_upload_storage.h"

#include "core/async.h"
#include "core/background.h"
#include "core/deferred.h"
#include "core/error.h"
#include "cloud/auth_session_service.h"
#include "cloud/aws/s3_client.h"
#include "platform/crypto.h"

#include <QFile>

#include <utility>

namespace kelvara {
namespace {

struct FileBody {
    QByteArray bytes;
    std::string sha256;
};

// Reads the whole file into memory. A failure to open and an error during the read both raise
// FileSystemError naming the file, so a partly read body is never hashed or sent.
FileBody readBody(const std::filesystem::path& file) {
    QFile input(QString::fromStdString(file.string()));
    if (!input.open(QIODevice::ReadOnly)) {
        throw FileSystemError("Cannot read the file to upload (" + input.errorString().toStdString() + ")",
                              file.string());
    }
    FileBody body;
    body.bytes = input.readAll();
    if (input.error() != QFileDevice::NoError) {
        throw FileSystemError("Cannot read the file to upload (" + input.errorString().toStdString() + ")",
                              file.string());
    }
    body.sha256 = sha256Hex(body.bytes);
    return body;
}

// Wraps the Deferred in a task so that withTimeout can bound the wait. The same outcome is waited
// on a second time during the cancel grace period.
[[nodiscard]] QCoro::Task<> settledOf(Deferred<> outcome) {
    co_await outcome;
}

[[nodiscard]] QCoro::Task<CognitoAuthSession> accountSession(AuthSessionService* auth) {
    auto credentialsTask = auth->credentials();
    co_return co_await std::move(credentialsTask);
}

} // namespace

S3DiagnosticStorage::S3DiagnosticStorage(CloudSessionSource session, DeploymentSettings settings,
                                         HttpClientFactory httpFactory)
    : m_session(std::move(session)), m_settings(std::move(settings)), m_httpFactory(std::move(httpFactory)) {
    // An empty factory falls back to the platform client factory, so callers may pass {}.
    if (!m_httpFactory) {
        m_httpFactory = makeHttpClientFactory();
    }
}

QCoro::Task<> S3DiagnosticStorage::upload(std::filesystem::path file, ObjectPathForIdentity objectPath,
                                          CancelSignal cancel) {
    const auto config = CloudConfiguration::fromJson(
        m_settings.requireObject(AuthSessionService::kCloudConfigurationSetting));
    const S3Location location = S3Location::fromConfiguration(config);
    auto sessionTask = m_session();
    const CognitoAuthSession session = co_await std::move(sessionTask);
    S3Client client(m_httpFactory(), location, session.serviceClock);
    const std::string identityId = session.identityId.value();
    const AwsCredentials credentials = session.credentials.value();
    std::function<FileBody()> read = [file] { return readBody(file); };
    auto runInBackgroundTask = runInBackground(std::move(read));
    FileBody body = co_await std::move(runInBackgroundTask);
    // A cancel fired while the file was being read is caught here, before any request goes out,
    // and fails the same way as an aborted request.
    if (cancel.isFired()) {
        throw HttpClientError("Request aborted.");
    }
    // The object path is asked for only now, just before the transfer. An owner check inside it
    // therefore sees the account at send time, and a throw stops the upload before anything is
    // sent.
    const std::string key = objectPath(identityId);
    auto putObjectTask = client.putObject(key, std::move(body.bytes), std::move(body.sha256), credentials, cancel);
    co_await std::move(putObjectTask);
}

std::shared_ptr<DiagnosticStorage> makeAccountDiagnosticStorage(AuthSessionService& auth, DeploymentSettings settings,
                                                                HttpClientFactory httpFactory) {
    // Captures a pointer to auth, so the AuthSessionService must outlive the returned storage.
    CloudSessionSource session = [account = &auth] { return accountSession(account); };
    return std::make_shared<S3DiagnosticStorage>(std::move(session), std::move(settings), std::move(httpFactory));
}

[[nodiscard]] QCoro::Task<> uploadProtectedDiagnostic(DiagnosticStorage& storage, std::filesystem::path file,
                                                      std::string key, std::function<bool()> ownerCheck, Clock& clock) {
    if (!ownerCheck()) {
        throw StateError(kDiagnosticAccountChanged);
    }
    ObjectPathForIdentity objectPath = [ownerCheck, key](const std::string& identityId) {
        if (!ownerCheck()) {
            throw StateError(kDiagnosticAccountChanged);
        }
        return "protected/" + identityId + "/" + key;
    };
    CancelSignal cancel;
    // The transfer settles into outcome on its own. The time-out below therefore stops only the
    // wait; the transfer itself ends only through the cancel signal.
    Deferred<> outcome;
    (void)detail::settleFrom(storage.upload(std::move(file), std::move(objectPath), cancel), outcome);
    std::exception_ptr timedOut;
    try {
        auto withTimeoutTask = withTimeout(settledOf(outcome), kDiagnosticUploadTimeout, "Diagnostic upload", clock);
        co_await std::move(withTimeoutTask);
        co_return;
    } catch (const TimeoutError&) {
        timedOut = std::current_exception();
    }
    // Example: the transfer is still running at 20 s, so cancel fires and the wait goes on for at
    // most 2 s. After that the TimeoutError is rethrown whatever the cancelled transfer did.
    // Failures other than the time-out leave the first wait unchanged.
    cancel.fire();
    try {
        auto withTimeoutTask = withTimeout(settledOf(outcome), kDiagnosticCancelGrace,
                                           "Cancelling the diagnostic upload", clock);
        co_await std::move(withTimeoutTask);
    } catch (...) {
        // The cancellation's own outcome changes nothing: the upload has failed by its time-out.
    }
    std::rethrow_exception(timedOut);
}

} // namespace kelvara
