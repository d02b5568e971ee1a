#pragma once

#include "brands/mercedes/mercedes_authentication_result.h"
#include "models/mercedes_authentication_types.h"
#include "models/mercedes_credentials.h"

#include <QByteArray>
#include <QByteArrayView>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace kelvara {

class DoipClient;
struct DoipUdsResult;

/// Confirms the connection's vehicle certificate pin for this VIN, F100 response and answering
/// ECU before any credential leaves the tester: `DoipClient::confirmVehicleTls` unless a test
/// injects a stand-in.
using VehicleTlsConfirmer =
    std::function<QCoro::Task<>(DoipClient& client, std::string vin, QByteArray f100Response, int ecuAddress)>;

/// `DoipClient::confirmVehicleTls`.
VehicleTlsConfirmer defaultVehicleTlsConfirmer();

/// Authenticates the tester at the battery controller (0x1061) with a certificate and a proof of
/// ownership that `credentials` supply, then checks that the controller took that credential.
/// Every authentication exchange is sent redacted: no certificate, challenge or proof byte
/// reaches a log line or an error text.
///
/// Lifetime: a local of the one coroutine that awaits `authenticate`, which holds its shares of
/// the credentials and the client across the call (MercedesReadout::authenticateBatteryController),
/// so both stay alive while its coroutines touch them after their waits.
class MercedesBmsAuthenticator {
public:
    static constexpr int kBatteryController = 0x1061;
    static constexpr qsizetype kMaxPayload = 65535;

    MercedesBmsAuthenticator(MercedesCredentials& credentials, std::function<void(const std::string&)> onProgress,
                             VehicleTlsConfirmer confirmVehicleTls = defaultVehicleTlsConfirmer());

    /// Runs the whole sequence once on an open client with active routing. Fails with
    /// MercedesAuthenticationException, the credentials' failures or the DoIP layer's failures.
    [[nodiscard]] QCoro::Task<MercedesAuthenticationResult> authenticate(DoipClient& client,
                                                                         std::optional<QByteArray> expectedF100,
                                                                         std::string family, std::string vin,
                                                                         int target);

    static QByteArray certificateRequest(MercedesAuthenticationProtocol protocol, QByteArrayView certificate);
    /// The controller's challenge from its whole answer to the certificate request.
    static QByteArray parseChallenge(MercedesAuthenticationProtocol protocol, QByteArrayView answer);
    static QByteArray proofRequest(MercedesAuthenticationProtocol protocol, QByteArrayView proof);
    /// Throws unless the whole answer to the proof request accepts the proof.
    static void verifyProofResponse(MercedesAuthenticationProtocol protocol, QByteArrayView answer);
    /// Equal as unsigned numbers: leading zero bytes do not count (00 00 12 34 equals 12 34).
    static bool sameUnsigned(QByteArrayView a, QByteArrayView b);

private:
    [[nodiscard]] QCoro::Task<DoipUdsResult> positive(DoipClient& client, QByteArray request);
    [[nodiscard]] QCoro::Task<QByteArray> readData(DoipClient& client, int did);
    void progress(const std::string& text) const;

    MercedesCredentials& m_credentials;
    std::function<void(const std::string&)> m_onProgress;
    VehicleTlsConfirmer m_confirmVehicleTls;
};

} // namespace kelvara
