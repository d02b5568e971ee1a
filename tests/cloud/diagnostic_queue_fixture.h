#pragma once

#include "cloud/auth_session_service.h"
#include "cloud/diagnostic_upload_service.h"
#include "localcloud/local_identity_service.h"
#include "platform/loopback_server_certificate.h"
#include "core/deferred.h"
#include "journal/logger_service.h"
#include "kit/manual_clock.h"
#include "kit/temp_dir.h"
#include "localcloud/local_https_server.h"
#include "platform/loopback_server_certificate.h"

#include <QByteArray>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvara::test {

/// The member names of a JSON object, in their order.
std::vector<std::string> jsonKeys(const Json& object);

/// Cloud storage that keeps what it is given, or fails or hangs as the test says.
class FakeDiagnosticStorage final : public DiagnosticStorage {
public:
    enum class Mode {
        store,
        fail,
        hang,
        hangIgnoringCancel
    };
    struct Stored {
        std::string path;
        QByteArray bytes;
    };

    static constexpr const char* kIdentityId = "eu-north-1:5f0c1e2d-0000-4000-8000-00000000abcd";

    QCoro::Task<> upload(std::filesystem::path file, ObjectPathForIdentity objectPath, CancelSignal cancel) override;
    /// Ends the transfers that ignored their cancel, so that none outlives the test.
    void releaseIgnoredCancels() { m_ignoredCancels.resolve(); }

    Mode mode{Mode::store};
    /// Runs while the transfer is under way, before the object path is asked for.
    std::function<QCoro::Task<>()> duringUpload{};
    std::vector<Stored> stored{};
    int calls{0};
    bool cancelled{false};

private:
    Deferred<> m_ignoredCancels;
};

/// A signed-in account (the identity fake), a logger on a temporary support folder, records made
/// by the real journal, and a queue on a manual clock with the fake storage.
class DiagnosticQueueFixture {
public:
    static constexpr const char* kEmail = "tech@workshop.test";
    static constexpr const char* kOtherEmail = "other@garage.test";
    static constexpr const char* kPassword = "pass word 9";
    static constexpr const char* kCompany = "North Garage/Oslo";

    DiagnosticQueueFixture();
    ~DiagnosticQueueFixture();

    /// A finished test record of the signed-in account; returns its id.
    std::string recordTest(Json fields = Json::object());
    /// A test record left as a closed application leaves it: manifest "recording", capture
    /// without a finish, lock free.
    std::string recordAbandoned(Json fields = Json::object());
    /// Sends the queue's operations alerts to `server` (base URL "<origin>/dev").
    void useOpsEndpoint(const localcloud::LocalHttpsServer& server);
    /// The queue with `storage` (the fake one by default), not started.
    std::shared_ptr<DiagnosticUploadService> makeQueue(std::shared_ptr<DiagnosticStorage> storage = {});

    Json manifest(const std::string& testId) const;
    /// Rewrites keys of a manifest as another writer would.
    void editManifest(const std::string& testId, const std::function<void(Json&)>& edit);
    std::filesystem::path scans(const std::string& name) const { return support.path() / "scans" / name; }
    std::filesystem::path queueFolder() const { return support.path() / "diagnostic_queue"; }

    void signIn(const std::string& email);

    TempDir support;
    ManualClock clock;
    LoggerService logger;
    localcloud::LocalIdentityService identity{loopbackServerCertificate()};
    std::unique_ptr<AuthSessionService> account;
    std::shared_ptr<FakeDiagnosticStorage> storage = std::make_shared<FakeDiagnosticStorage>();
    /// The deployment that queues read: no report API unless a test names one, so no alert
    /// ever leaves the machine.
    Json deployment = Json::object();
    std::vector<std::string> trustedCertificates{};
    bool busy{false};
};

} // namespace kelvara::test
