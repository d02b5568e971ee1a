// The upload path end to end against a real storage emulator (s3rver from the npm registry,
// installed by scripts/install-deps.sh into tools/emulators).

#include "cloud/diagnostic_queue_fixture.h"
#include "cloud/diagnostic_upload_storage.h"
#include "cloud/aws/s3_client.h"
#include "demo/cloud_emulators.h"
#include "localcloud/local_identity_service.h"
#include "platform/loopback_server_certificate.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "kelvara_build_paths.h"

#include <QFile>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr const char* kBucket = "kelvara-diagnostics";
const std::filesystem::path kEmulators = std::filesystem::path(KELVARA_SOURCE_DIR) / "tools/emulators";

/// The account's identity session with the one key pair the emulator knows in place of the
/// identity pool's temporary keys; identity id and session token stay the account's.
QCoro::Task<CognitoAuthSession> emulatorSession(AuthSessionService* account) {
    auto asking = account->credentials();
    CognitoAuthSession session = co_await std::move(asking);
    AwsCredentials credentials = session.credentials.value();
    credentials.accessKeyId = "S3RVER";
    credentials.secretAccessKey = "S3RVER";
    session.credentials = credentials;
    co_return session;
}

/// Keeps the bytes and the object path of each upload on their way to the real storage.
class RecordingStorage final : public DiagnosticStorage {
public:
    explicit RecordingStorage(std::shared_ptr<DiagnosticStorage> inner) : m_inner(std::move(inner)) {}

    QCoro::Task<> upload(std::filesystem::path file, ObjectPathForIdentity objectPath, CancelSignal cancel) override {
        QFile input(QString::fromStdString(file.string()));
        if (input.open(QIODevice::ReadOnly)) {
            staged = input.readAll();
        }
        ObjectPathForIdentity recording = [this, objectPath](const std::string& identityId) {
            path = objectPath(identityId);
            return path;
        };
        auto uploading = m_inner->upload(std::move(file), std::move(recording), std::move(cancel));
        co_await std::move(uploading);
    }

    QByteArray staged;
    std::string path;

private:
    std::shared_ptr<DiagnosticStorage> m_inner;
};

/// Counts the requests sent through it.
class CountingHttp final : public HttpClient {
public:
    CountingHttp(std::shared_ptr<HttpClient> inner, std::shared_ptr<int> sends)
        : m_inner(std::move(inner)), m_sends(std::move(sends)) {}

    QCoro::Task<HttpResponse> send(HttpRequest request) override {
        ++*m_sends;
        return m_inner->send(std::move(request));
    }
    void close() override { m_inner->close(); }

private:
    std::shared_ptr<HttpClient> m_inner;
    std::shared_ptr<int> m_sends;
};

/// The identity client's session with the emulator's key pair, as `emulatorSession` makes it.
QCoro::Task<CognitoAuthSession> emulatorSessionOf(std::shared_ptr<CognitoAuthClient> client) {
    auto fetchSessionTask = client->fetchSession();
    CognitoAuthSession session = co_await std::move(fetchSessionTask);
    AwsCredentials credentials = session.credentials.value();
    credentials.accessKeyId = "S3RVER";
    credentials.secretAccessKey = "S3RVER";
    session.credentials = credentials;
    co_return session;
}

Json cloudConfigurationWithStorage(Json document, const std::string& endpoint) {
    document["storage"] = Json{
        {"plugins", {{"awsS3StoragePlugin", {{"bucket", kBucket}, {"region", "eu-north-1"}, {"Endpoint", endpoint}}}}}};
    return document;
}

HttpResponse get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeout = 10s;
    return runSync(makeHttpClientFactory()()->send(std::move(request)));
}

} // namespace

TEST(StorageEmulatorUpload, aJournalRecordLandsAtItsProtectedPathAndAStoppedServiceBacksOff) {
    const auto runtime = EmulatorRuntime::find(kEmulators);
    if (!runtime) {
        GTEST_SKIP() << "node is not installed, so the storage emulator cannot run (scripts/install-deps.sh "
                        "installs nodejs)";
    }
    const TempDir data;
    auto emulator = std::make_unique<StorageEmulator>(*runtime, data.path(), kBucket);

    DiagnosticQueueFixture f;
    const auto settings = DeploymentSettings::fromJson(Json{
        {"cloudConfiguration", cloudConfigurationWithStorage(f.identity.cloudConfiguration(), emulator->origin())}});
    CloudSessionSource session = [account = f.account.get()] { return emulatorSession(account); };
    auto storage = std::make_shared<RecordingStorage>(
        std::make_shared<S3DiagnosticStorage>(session, settings, makeHttpClientFactory()));
    auto queue = f.makeQueue(storage);

    const auto id = f.recordTest();
    runSync(queue->flush());
    const Json m = f.manifest(id);
    ASSERT_EQ(m["state"], "uploaded") << m.dump(2);

    const std::string identityId = runSync(f.account->credentials()).identityId.value();
    const std::string key = "protected/" + identityId + "/" + DiagnosticUploadService::remoteBase(m) + ".log";
    EXPECT_EQ(storage->path, key);
    EXPECT_THAT(storage->staged.toStdString(), StartsWith("Kelvara complete diagnostic log"));
    const auto object = get(emulator->origin() + "/" + kBucket + "/" + encodeS3Key(key));
    ASSERT_EQ(object.status, 200);
    EXPECT_EQ(object.body, storage->staged);
    const auto listing = get(emulator->origin() + "/" + kBucket + "?prefix=protected/");
    EXPECT_THAT(listing.body.toStdString(), HasSubstr("<Key>" + key + "</Key>"));

    emulator.reset();
    const auto later = f.recordTest();
    runSync(queue->flush());
    const Json failed = f.manifest(later);
    EXPECT_EQ(failed["state"], "pending");
    EXPECT_EQ(failed["attempts"], 1);
    EXPECT_EQ(failed["next_attempt_at"], formatIso8601(f.clock.utcNow() + 60s));
    EXPECT_THAT(failed["last_error"].get<std::string>(), StartsWith("SocketException: Connection refused"));
}

TEST(StorageEmulatorUpload, aComputerClockHoursOffStoresAfterOneCorrectionAndThenSignsRight) {
    const auto runtime = EmulatorRuntime::find(kEmulators);
    if (!runtime) {
        GTEST_SKIP() << "node is not installed, so the storage emulator cannot run (scripts/install-deps.sh "
                        "installs nodejs)";
    }
    const TempDir data;
    // The emulator refuses a request signed more than 15 minutes from its own (real) time.
    const StorageEmulator emulator(*runtime, data.path(), kBucket);
    for (const auto skew : {std::chrono::hours(2), std::chrono::hours(-2)}) {
        SCOPED_TRACE(skew.count());
        localcloud::LocalIdentityService identity{loopbackServerCertificate()};
        identity.addUser({.email = DiagnosticQueueFixture::kEmail, .password = DiagnosticQueueFixture::kPassword});
        ManualClock computer;
        const auto realTime = utcNow() - computer.utcNow();
        computer.setUtcOffset(realTime);
        auto client = std::make_shared<CognitoAuthClient>(
            CloudConfiguration::fromJson(identity.cloudConfiguration()),
            makeHttpClientFactory({.extraCaCertificatesPem = {identity.server().certificatePem()}}),
            std::make_shared<MemoryTokenStore>(), computer);
        runSync(client->signIn(DiagnosticQueueFixture::kEmail, DiagnosticQueueFixture::kPassword));
        computer.setUtcOffset(realTime + skew);

        auto sends = std::make_shared<int>(0);
        HttpClientFactory counting = [sends] {
            return std::make_shared<CountingHttp>(makeHttpClientFactory()(), sends);
        };
        const auto settings = DeploymentSettings::fromJson(Json{
            {"cloudConfiguration", cloudConfigurationWithStorage(identity.cloudConfiguration(), emulator.origin())}});
        S3DiagnosticStorage storage([client] { return emulatorSessionOf(client); }, settings, counting);
        const auto file = data / "upload.log";
        std::ofstream(file) << "Kelvara complete diagnostic log\n";

        // Ahead, the tokens look expired: the fresh ones tell the service's time before the first
        // upload is signed. Behind, they look valid, and the storage's refusal tells it.
        const int firstSends = skew > skew.zero() ? 1 : 2;
        for (const auto& [name, sent] : {std::pair{"first", firstSends}, std::pair{"second", 1}}) {
            SCOPED_TRACE(name);
            const std::string key = std::string("Garage/logs/") + name + "_" + std::to_string(skew.count()) + ".log";
            *sends = 0;
            runSync(uploadProtectedDiagnostic(storage, file, key, [] { return true; }));
            EXPECT_EQ(*sends, sent);
            const std::string identityId = runSync(client->fetchSession()).identityId.value();
            const auto object = get(emulator.origin() + "/" + kBucket + "/" +
                                    encodeS3Key("protected/" + identityId + "/" + key));
            EXPECT_EQ(object.status, 200);
        }
    }
}
