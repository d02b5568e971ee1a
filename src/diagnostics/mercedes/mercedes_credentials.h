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
    [[nodiscard]] virtual QCoro::Task<ZenZefiDiagnosticCertificate> diagnosticCertificate(QByteArray backendId,
                                                                                        std::string family,
                                                                                        std::string vin) = 0;

    /// The proof for the controller's challenge, made with the certificate of `serial`.
    [[nodiscard]] virtual QCoro::Task<QByteArray> proofOfOwnership(QByteArray backendId, QByteArray challenge,
                                                                   QByteArray serial) = 0;
};

} // namespace kelvara
