#pragma once

#include "protocol/doip/doip_tls.h"
#include "protocol/tls/vehicle_tls_store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvara {

class VehicleTlsBinding;

/// Which vehicle a pinned TLS connection must belong to: the VIN and the gateway logical address
/// that the pin is for, and where pins live. Immutable.
class VehicleTlsPolicy final : public DoipTlsPolicy {
public:
    /// The VIN is kept trimmed and upper-cased; `bind` refuses it when it is not a valid VIN.
    VehicleTlsPolicy(VehicleTlsStore store, std::string_view vin, std::uint16_t gatewayAddress = 0x1059);

    const VehicleTlsStore& store() const { return m_store; }
    const std::string& vin() const { return m_vin; }
    std::uint16_t gatewayAddress() const { return m_gatewayAddress; }

    /// 169.254.0.0/16.
    static bool linkLocal(std::string_view address);

    /// Refuses unless the VIN is valid and both addresses are link-local (the direct wired
    /// link), then loads the saved pin.
    [[nodiscard]] QCoro::Task<std::shared_ptr<DoipTlsBinding>> bind(std::string vehicleIp,
                                                                    std::string sourceIp) const override;
    /// `bind` without the task, for callers that hold the concrete type.
    std::shared_ptr<VehicleTlsBinding> bindNow(std::string_view vehicleIp, std::string_view sourceIp) const;

private:
    VehicleTlsStore m_store;
    std::string m_vin;
    std::uint16_t m_gatewayAddress;
};

} // namespace kelvara
