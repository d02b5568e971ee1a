#include "protocol/tls/transport_certificate.h"

#include "core/error.h"
#include "platform/strict_base64.h"

#include <QCryptographicHash>

#include <cmath>

namespace kelvara {
namespace {

/// Seconds since the epoch as the worker writes them, rounded to whole milliseconds.
UtcTime epochSeconds(const Json& ready, std::string_view key) {
    const double seconds = requireNumber(ready, key);
    // Far beyond any certificate, and well inside what the microsecond clock can hold.
    constexpr double kLimit = 1e11;
    if (!std::isfinite(seconds) || std::fabs(seconds) > kLimit) {
        throw FormatError("Vehicle TLS transport reported an invalid certificate time.", ErrorReason::secureConnection);
    }
    const auto rounded = std::chrono::milliseconds(std::llround(seconds * 1000.0));
    return UtcTime(std::chrono::duration_cast<std::chrono::microseconds>(rounded));
}

std::string textMember(const Json& ready, std::string_view key) {
    const Json* value = optionalMember(ready, key);
    return value ? jsonText(*value) : std::string();
}

} // namespace

TransportCertificate TransportCertificate::fromReadyMessage(const Json& ready) {
    TransportCertificate certificate;
    const auto der = decodeStrictBase64(requireString(ready, "certificateDer"));
    if (!der) {
        throw FormatError("Vehicle TLS transport reported a certificate that is not Base64.",
                          ErrorReason::secureConnection);
    }
    certificate.m_der = *der;
    certificate.m_validFrom = epochSeconds(ready, "start");
    certificate.m_validUntil = epochSeconds(ready, "end");
    certificate.m_ready = ready;
    return certificate;
}

std::string TransportCertificate::pem() const {
    return "-----BEGIN CERTIFICATE-----\n" + encodeBase64(m_der) + "\n-----END CERTIFICATE-----\n";
}

QByteArray TransportCertificate::sha1() const {
    return QCryptographicHash::hash(m_der, QCryptographicHash::Sha1);
}

std::string TransportCertificate::subject() const {
    return textMember(m_ready, "subject");
}

std::string TransportCertificate::issuer() const {
    return textMember(m_ready, "issuer");
}

} // namespace kelvara
