#pragma once

#include "protocol/doip/doip_tls.h"
#include "protocol/tls/vehicle_tls_policy.h"

#include <optional>
#include <string>

namespace kelvara {

/// The pin state of one connection. On first use any currently valid certificate is accepted
/// once and must then be presented for the rest of the connection; with a saved pin only the
/// pinned certificate passes. The pin is saved only after the vehicle identity confirmed it.
class VehicleTlsBinding final : public DoipTlsBinding {
public:
    VehicleTlsBinding(VehicleTlsPolicy policy, std::optional<Json> savedRecord);

    bool acceptUntrusted(const TlsPeerCertificate& certificate) override;
    /// Throws TlsHandshakeError unless the peer is present, valid now and matches the pin.
    void verifyPeer(const std::optional<TlsPeerCertificate>& certificate) override;
    std::uint16_t gatewayAddress() const override { return m_policy.gatewayAddress(); }
    /// Saves the pin once the connection's peer was verified and the vehicle's VIN, gateway and
    /// battery controller identity reply (F100) match; TlsHandshakeError otherwise.
    [[nodiscard]] QCoro::Task<> confirm(std::string vin, std::uint16_t gateway, QByteArray f100Response) override;
    Json toJson() const override;

    const VehicleTlsPolicy& policy() const { return m_policy; }
    const std::optional<Json>& savedRecord() const { return m_savedRecord; }
    const std::optional<TlsPeerCertificate>& acceptedCertificate() const { return m_acceptedCertificate; }
    bool tlsPeerVerified() const { return m_tlsPeerVerified; }
    bool identityConfirmed() const { return m_identityConfirmed; }

    /// The saved pin's "certificateDer" text exactly as stored; none on first use.
    std::optional<std::string> savedCertificateDer() const;

private:
    bool accept(const TlsPeerCertificate& certificate);

    VehicleTlsPolicy m_policy;
    std::optional<Json> m_savedRecord;
    std::optional<TlsPeerCertificate> m_acceptedCertificate;
    bool m_tlsPeerVerified{false};
    bool m_identityConfirmed{false};
};

} // namespace kelvara
