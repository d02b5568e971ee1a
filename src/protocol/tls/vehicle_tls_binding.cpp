#include "protocol/tls/vehicle_tls_binding.h"

#include "core/error.h"
#include "core/hex.h"
#include "core/text.h"
#include "platform/crypto.h"

namespace kelvara {

VehicleTlsBinding::VehicleTlsBinding(VehicleTlsPolicy policy, std::optional<Json> savedRecord)
    : m_policy(std::move(policy)), m_savedRecord(std::move(savedRecord)) {}

bool VehicleTlsBinding::acceptUntrusted(const TlsPeerCertificate& certificate) {
    return accept(certificate);
}

bool VehicleTlsBinding::accept(const TlsPeerCertificate& certificate) {
    const UtcTime now = m_policy.store().clock().utcNow();
    if (now < certificate.validFrom || now > certificate.validUntil) {
        return false;
    }
    const std::string sha = sha256Hex(certificate.der);
    if (m_savedRecord && optionalString(*m_savedRecord, "sha256").value_or("") != sha) {
        return false;
    }
    if (m_acceptedCertificate && sha256Hex(m_acceptedCertificate->der) != sha) {
        return false;
    }
    m_acceptedCertificate = certificate;
    return true;
}

void VehicleTlsBinding::verifyPeer(const std::optional<TlsPeerCertificate>& certificate) {
    if (!certificate || !accept(*certificate)) {
        throw TlsHandshakeError("Vehicle TLS certificate changed or is outside its validity period.");
    }
    m_tlsPeerVerified = true;
}

QCoro::Task<> VehicleTlsBinding::confirm(std::string vin, std::uint16_t gateway, QByteArray f100Response) {
    const bool identified = m_tlsPeerVerified && m_acceptedCertificate &&
                            toUpperAscii(trimmed(vin)) == m_policy.vin() && gateway == m_policy.gatewayAddress() &&
                            f100Response.size() >= 7 && byteAt(f100Response, 0) == 0x62 &&
                            byteAt(f100Response, 1) == 0xF1 && byteAt(f100Response, 2) == 0x00;
    if (!identified) {
        throw TlsHandshakeError("Vehicle VIN/gateway/ECU identity did not confirm the TLS certificate.");
    }
    m_policy.store().save(m_policy.vin(), m_policy.gatewayAddress(), m_acceptedCertificate->der);
    m_identityConfirmed = true;
    co_return;
}

Json VehicleTlsBinding::toJson() const {
    Json json = Json::object();
    json["vin"] = m_policy.vin();
    json["gateway"] = m_policy.gatewayAddress();
    json["sha256"] = m_acceptedCertificate ? Json(sha256Hex(m_acceptedCertificate->der)) : Json(nullptr);
    json["trustBasis"] = m_savedRecord ? "savedVinGatewayPin" : "firstUseDirectWiredLink";
    json["tlsPeerVerified"] = m_tlsPeerVerified;
    json["identityConfirmed"] = m_identityConfirmed;
    json["manufacturerRootVerified"] = false;
    return json;
}

std::optional<std::string> VehicleTlsBinding::savedCertificateDer() const {
    if (!m_savedRecord) {
        return std::nullopt;
    }
    return optionalString(*m_savedRecord, "certificateDer");
}

} // namespace kelvara
