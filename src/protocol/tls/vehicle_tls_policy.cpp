#include "protocol/tls/vehicle_tls_policy.h"

#include "core/error.h"
#include "core/text.h"
#include "protocol/doip/doip_frame.h"
#include "protocol/tls/vehicle_tls_binding.h"
#include "models/diagnostic_profile.h"

namespace kelvara {

VehicleTlsPolicy::VehicleTlsPolicy(VehicleTlsStore store, std::string_view vin, std::uint16_t gatewayAddress)
    : m_store(std::move(store)), m_vin(toUpperAscii(trimmed(vin))), m_gatewayAddress(gatewayAddress) {}

bool VehicleTlsPolicy::linkLocal(std::string_view address) {
    return isLinkLocalIpv4(address);
}

QCoro::Task<std::shared_ptr<DoipTlsBinding>> VehicleTlsPolicy::bind(std::string vehicleIp, std::string sourceIp) const {
    co_return bindNow(vehicleIp, sourceIp);
}

std::shared_ptr<VehicleTlsBinding> VehicleTlsPolicy::bindNow(std::string_view vehicleIp,
                                                             std::string_view sourceIp) const {
    if (!isValidVin(m_vin) || !linkLocal(vehicleIp) || !linkLocal(sourceIp)) {
        throw TlsHandshakeError(
            "Vehicle certificate enrolment requires a confirmed VIN and the direct wired vehicle link.");
    }
    auto saved = m_store.load(m_vin, m_gatewayAddress);
    return std::make_shared<VehicleTlsBinding>(*this, std::move(saved));
}

} // namespace kelvara
