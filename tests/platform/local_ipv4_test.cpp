#include "platform/ipv4_text.h"
#include "platform/local_ipv4.h"
#include "kit/network_namespace.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace kelvara;

namespace {

bool assigned(const std::string& text) {
    const auto address = parseIPv4(text);
    EXPECT_TRUE(address) << text;
    return address && isAssignedIPv4(*address);
}

void expectAssignment(const std::vector<std::pair<std::string, bool>>& cases) {
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(assigned(address), expected) << address;
    }
}

} // namespace

TEST(LocalIPv4, onlyAddressesThatAnInterfaceHoldsAreAssigned) {
    // 127.0.0.2 is routed to the loopback interface but not held by it.
    expectAssignment({{"127.0.0.1", true}, {"127.0.0.2", false}, {"0.0.0.0", false}, {"255.255.255.255", false}});
}

TEST(LocalIPv4, followsTheAddressesOfTheNamespaceAndWhetherTheirInterfaceIsUp) {
    test::NetworkNamespace space({"169.254.10.1/16", "10.20.30.40/24"});
    if (!space.available()) {
        GTEST_SKIP() << "needs a network namespace of its own: " << space.unavailableReason();
    }
    const test::NetworkNamespace::Scope inside(space);
    expectAssignment({{"169.254.10.1", true},
                      {"10.20.30.40", true},
                      {"169.254.10.2", false},
                      {"127.0.0.1", true},
                      {"127.0.0.2", false}});

    ASSERT_TRUE(space.ip({"link", "set", "lo", "down"}));
    expectAssignment({{"169.254.10.1", false}, {"10.20.30.40", false}, {"127.0.0.1", false}});
}
