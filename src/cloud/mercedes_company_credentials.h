#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "models/mercedes_company_context.h"
#include "models/mercedes_company_exception.h"
#include "models/mercedes_credentials.h"
#include "platform/http/http_client.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kelvara {

class DeploymentSettings;

/// The signed-in user's current identity token (a JSON Web Token), obtained asynchronously.
using IdTokenSource = std::function<QCoro::Task<std::string>()>;

/// Where the service is and how the client waits. The origin is a deployment setting; clock and
/// intervals are injectable so that tests run leases and queues in milliseconds.
struct MercedesCompanyOptions {
    static constexpr const char* kOriginSetting = "companyAuthorizationOrigin";

    std::string origin{};
    HttpClientFactory httpClientFactory{};
    /// Monotonic readings measure every deadline; its UTC reading is the second check of the lease.
    Clock* clock{&Clock::system()};
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(4)};
    std::chrono::milliseconds queueWaitLimit{std::chrono::seconds(600)};
    std::chrono::milliseconds pollInterval{std::chrono::seconds(2)};
    std::chrono::milliseconds heartbeatInterval{std::chrono::seconds(15)};
    std::chrono::milliseconds recoveryWindow{std::chrono::seconds(8)};
    /// The usable lease is the granted one less this margin.
    std::chrono::milliseconds leaseMargin{std::chrono::seconds(2)};

    /// The origin from the deployment settings: StateError naming the setting when it is missing.
    static std::string originFrom(const DeploymentSettings& settings);
};

/// The company authorization service client for exactly one test: reserves a job, keeps its lease
/// alive with heartbeats, fetches the diagnostic certificate, obtains the proof for the
/// controller's challenge, and completes or releases the job. Every failure is a
/// MercedesCompanyException, except the state error of a second `reserve`. Nothing it sends or
/// receives is logged: tokens, leases, certificates and proofs stay out of every text.
class MercedesCompanyCredentials final : public MercedesCompanyAuthorization {
public:
    /// Refuses an origin that is not https (loopback excepted) with HttpClientError and an empty
    /// one with StateError, before any request.
    MercedesCompanyCredentials(MercedesCompanyContext context, IdTokenSource idTokenSource,
                               MercedesCompanyOptions options);
    MercedesCompanyCredentials(const MercedesCompanyCredentials&) = delete;
    MercedesCompanyCredentials& operator=(const MercedesCompanyCredentials&) = delete;
    /// Stops timers and requests in flight; the job is not finished (call `finish` or `close`).
    ~MercedesCompanyCredentials() override;

    /// Completes when the job is active and its heartbeat runs. Once per client.
    [[nodiscard]] QCoro::Task<> reserve() override;

    /// Throws the failure that ended the client, "companyJobCancelled", or loses the lease when it
    /// ran out on either clock; returns otherwise.
    void check() override;

    [[nodiscard]] QCoro::Task<ZenZefiDiagnosticCertificate>
    diagnosticCertificate(QByteArray backendId, std::string family, std::string vin) override;
    [[nodiscard]] QCoro::Task<QByteArray> proofOfOwnership(QByteArray backendId, QByteArray challenge,
                                                           QByteArray serial) override;

    /// Stops for good: heartbeats, the lease timer and every request in flight.
    void cancel() override;

    /// Completes the job (success, not cancelled, lease intact) or releases it; never fails. The
    /// first call fixes the outcome; later calls await the same one.
    [[nodiscard]] QCoro::Task<> finish(bool success) override;

    /// `cancel`, then `finish(false)` without waiting for it.
    void close() override;

    /// Stops timers and ends requests in flight without marking the client cancelled.
    void stopRequests();

    const MercedesCompanyContext& context() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace kelvara
