#pragma once

#include "protocol/tls/vehicle_tls_policy.h"
#include "kit/manual_clock.h"
#include "kit/temp_dir.h"
#include "kit/test_certificates.h"

#include <gtest/gtest.h>

namespace kelvara::test {

/// A pin folder of its own, a clock the test moves, a pin policy for one VIN at gateway 0x1059
/// and the gateway's certificate.
struct VehicleTlsFixture : ::testing::Test {
    static constexpr const char* kVin = "WVWZZZ1JZXW000001";

    TempDir folder;
    ManualClock clock;
    VehicleTlsStore store{folder.path() / "vehicle_tls", clock};
    VehicleTlsPolicy policy{store, kVin, 0x1059};
    QByteArray gatewayDer = makeSelfSignedCertificate("gateway").certificateDer;
};

} // namespace kelvara::test
