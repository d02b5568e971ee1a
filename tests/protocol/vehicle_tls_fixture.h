#pragma once

#include "protocol/tls/vehicle_tls_policy.h"
#include "kit/manual_clock.h"
#include "kit/temp_dir.h"
#include "kit/test_certificates.h"

#include <gtest/gtest.h>

namespace kelvara::test {

/// The VIN whose gateway certificate the pin tests keep.
inline constexpr const char* kPinnedVin = "WVWZZZ1JZXW000001";
/// The direct wired link's link-local addresses: the vehicle's and the tester's own.
inline constexpr const char* kVehicleLinkIp = "169.254.10.2";
inline constexpr const char* kTesterLinkIp = "169.254.10.1";

/// A pin folder of its own, a clock the test moves, a pin policy for one VIN at gateway 0x1059
/// and the gateway's certificate.
struct VehicleTlsFixture : ::testing::Test {
    TempDir folder;
    ManualClock clock;
    VehicleTlsStore store{folder.path() / "vehicle_tls", clock};
    VehicleTlsPolicy policy{store, kPinnedVin, 0x1059};
    QByteArray gatewayDer = makeSelfSignedCertificate("gateway").certificateDer;
};

} // namespace kelvara::test
