#pragma once

#include "core/json.h"
#include "core/utc_time.h"
#include "protocol/doip/doip_tls.h"

#include <QByteArray>

#include <string>

namespace kelvara {

/// The certificate that the TLS worker reports in its ready message, seen the way the TLS
/// client shows a directly handshaken peer. The pin check needs only the DER bytes and the
/// validity; the other views are computed when asked for.
class TransportCertificate {
public:
    /// FormatError when "certificateDer" is not Base64 or "start" / "end" are not times.
    static TransportCertificate fromReadyMessage(const Json& ready);

    const QByteArray& der() const { return m_der; }
    /// RFC 7468 form: the Base64 on one line, three lines each ended by a line feed.
    std::string pem() const;
    QByteArray sha1() const;
    std::string subject() const;
    std::string issuer() const;
    UtcTime validFrom() const { return m_validFrom; }
    UtcTime validUntil() const { return m_validUntil; }

    TlsPeerCertificate peerCertificate() const { return {m_der, m_validFrom, m_validUntil}; }

private:
    TransportCertificate() = default;

    Json m_ready;
    QByteArray m_der;
    UtcTime m_validFrom{};
    UtcTime m_validUntil{};
};

} // namespace kelvara
