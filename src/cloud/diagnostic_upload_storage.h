#pragma once

#include "core/cancel_signal.h"
#include "core/clock.h"
#include "core/deployment_settings.h"
#include "cloud/aws/cognito_auth_client.h"
#include "platform/http/http_client.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kelvara {

class AuthSessionService;

/// Builds an object path from the identity id of the signed-in cloud identity; may throw to
/// refuse (the account changed).
using ObjectPathForIdentity = std::function<std::string(const std::string& identityId)>;

/// The cloud storage of the signed-in identity, as diagnostic uploads see it.
class DiagnosticStorage {
public:
    virtual ~DiagnosticStorage() = default;

    /// Stores the local `file` at the path that `objectPath` gives for the identity id, asked
    /// when the transfer is about to start. Completes when the object is stored; fails otherwise.
    /// Firing `cancel` aborts the transfer.
    [[nodiscard]] virtual QCoro::Task<> upload(std::filesystem::path file, ObjectPathForIdentity objectPath,
                                               CancelSignal cancel) = 0;
};

/// The identity session that storage signs with (identity id and temporary credentials).
using CloudSessionSource = std::function<QCoro::Task<CognitoAuthSession>()>;

/// Uploads to the storage bucket of the deployment's cloud configuration, read when the first
/// upload needs it (a missing one fails only uploads, naming the setting), as the identity that
/// `session` gives and signed for its service time. The file is read and hashed off the GUI
/// thread and sent in one PutObject.
class S3DiagnosticStorage final : public DiagnosticStorage {
public:
    S3DiagnosticStorage(CloudSessionSource session, DeploymentSettings settings, HttpClientFactory httpFactory);

    [[nodiscard]] QCoro::Task<> upload(std::filesystem::path file, ObjectPathForIdentity objectPath,
                                       CancelSignal cancel) override;

private:
    CloudSessionSource m_session;
    DeploymentSettings m_settings;
    HttpClientFactory m_httpFactory;
};

/// The storage of the account session: its identity id and credentials, the deployment's bucket.
std::shared_ptr<DiagnosticStorage> makeAccountDiagnosticStorage(AuthSessionService& auth, DeploymentSettings settings,
                                                                HttpClientFactory httpFactory = {});

/// Stores `file` at "protected/<identity id>/<key>" of the signed-in identity. `ownerCheck` is
/// asked before anything starts and again when the path is built; a false answer fails with
/// "Diagnostic account changed.". A transfer still running after 20 s is cancelled and given 2 s
/// to end, and the call fails with the time-out; every other failure propagates unchanged.
[[nodiscard]] QCoro::Task<> uploadProtectedDiagnostic(DiagnosticStorage& storage, std::filesystem::path file,
                                                      std::string key, std::function<bool()> ownerCheck,
                                                      Clock& clock = Clock::system());

inline constexpr std::chrono::seconds kDiagnosticUploadTimeout{20};
inline constexpr std::chrono::seconds kDiagnosticCancelGrace{2};
inline constexpr const char* kDiagnosticAccountChanged = "Diagnostic account changed.";

} // namespace kelvara
