// The bench's and the namespace tests' subnet claim passes by a subnet that an interface already
// holds addresses in (a link a killed run left behind), whose route would compete with the new
// link's. Runs inside a network namespace of its own; needs root.
#include "demo/subnet_claim.h"
#include "kit/network_namespace.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kelvara {
namespace {

// Slots past those of the bench and of the namespace tests, so that no run beside this one holds them.
constexpr int kFirstSlot = 200;

struct HeldAddressCase {
    const char* name;
    std::vector<std::string> addresses; // on the namespace's loopback
    int expectedSlot;                   // -1: none held
};

void PrintTo(const HeldAddressCase& held, std::ostream* out) {
    *out << held.name;
}

class SubnetClaimBesideAddresses : public ::testing::TestWithParam<HeldAddressCase> {};

TEST_P(SubnetClaimBesideAddresses, PassesByTheSubnetsAnInterfaceHolds) {
    const HeldAddressCase& param = GetParam();
    const test::NetworkNamespace space(param.addresses);
    if (!space.available()) {
        GTEST_SKIP() << space.unavailableReason();
    }
    const test::NetworkNamespace::Scope inside(space);
    const SubnetClaim claim(kFirstSlot, 2, "kelvara-subnet-claim-test-");
    EXPECT_EQ(claim.slot(), param.expectedSlot);
    EXPECT_EQ(claim.held(), param.expectedSlot >= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubnetClaimBesideAddresses,
    ::testing::Values(HeldAddressCase{"FirstTaken", {"169.254.200.1/24"}, 201},
                      HeldAddressCase{"SecondTaken", {"169.254.201.7/24"}, 200},
                      HeldAddressCase{"NeighbourOnly", {"169.254.199.1/24", "169.254.201.1/24"}, 200},
                      HeldAddressCase{"BothTaken", {"169.254.200.1/24", "169.254.201.9/24"}, -1}),
    [](const ::testing::TestParamInfo<HeldAddressCase>& held) { return std::string(held.param.name); });

} // namespace
} // namespace kelvara
