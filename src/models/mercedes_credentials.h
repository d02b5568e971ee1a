#pragma once

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <string>

namespace kelvara {

/// One diagnostic credential as the company service hands it out.
struct ZenZefiDiagnosticCertificate {
    QByteArray certificate{}; ///< 1..65535 bytes, presented to the controller
    QByteArray serial{};      ///< 1..16 bytes, the certificate's serial number
    int role{0};              ///< 1..127, the diagnostic role the certificate grants
};

/// Where the battery controller authentication obtains its certificate and the proof of
/// ownership; the tester itself holds no private key.
class MercedesCredentials {
public:
    virtual ~MercedesCredentials() = default;

    /// A certificate for the controller with this 20-byte backend identifier, family and VIN.
    [[nodiscard]] virtual QCoro::Task<ZenZefiDiagnosticCertificate>
    diagnosticCertificate(QByteArray backendId, std::string family, std::string vin) = 0;

    /// The proof for the controller's challenge, made with the certificate of `serial`.
    [[nodiscard]] virtual QCoro::Task<QByteArray> proofOfOwnership(QByteArray backendId, QByteArray challenge,
                                                                   QByteArray serial) = 0;
};

/// One company authorization job for one test, as the run drives it: reserve the job, check it
/// between steps, obtain credentials, and finish it. The program's implementation talks to the
/// company service; the run knows only this interface.
class MercedesCompanyAuthorization : public MercedesCredentials {
public:
    /// Completes when the job is active and its lease is kept alive. Once per job.
    [[nodiscard]] virtual QCoro::Task<> reserve() = 0;

    /// Throws the failure that ended the job, "companyJobCancelled", or a lost lease; returns otherwise.
    virtual void check() = 0;

    /// Stops for good: lease keeping and every request in flight.
    virtual void cancel() = 0;

    /// Completes the job (success, not cancelled, lease intact) or releases it; never fails. The
    /// first call fixes the outcome; later calls await the same one.
    [[nodiscard]] virtual QCoro::Task<> finish(bool success) = 0;

    /// `cancel`, then `finish(false)` without waiting for it.
    virtual void close() = 0;
};

} // namespace kelvara
