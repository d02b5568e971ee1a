#include "session/vehicle_cable_identifier.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

DiagnosticNetworkInterface wired(const std::string& id, const char* status = "Up") {
    DiagnosticNetworkInterface item;
    item.name = id;
    item.kind = DiagnosticAdapterKind::wired;
    item.status = status;
    item.hardwareId = id;
    return item;
}

DiagnosticNetworkInterface wireless(const std::string& id) {
    auto item = wired(id);
    item.kind = DiagnosticAdapterKind::wireless;
    return item;
}

TEST(VehicleCableIdentifier, findsTheAdapterThatWentAndCameBack) {
    const std::vector<DiagnosticNetworkInterface> all{wired("a"), wired("b"), wired("c"), wireless("w")};
    VehicleCableIdentifier guide(all);
    EXPECT_EQ(guide.baseline(), (std::set<std::string>{"a", "b", "c"}));

    EXPECT_FALSE(guide.observeDisconnected(all));
    EXPECT_EQ(guide.observeReconnected(all), std::nullopt);
    // A link that is down counts as gone, like one that vanished from the list.
    EXPECT_TRUE(guide.observeDisconnected({wired("a"), wired("b", "Disconnected"), wired("c")}));
    EXPECT_EQ(guide.disconnectedAdapter(), "b");
    EXPECT_EQ(guide.observeReconnected({wired("a"), wired("c")}), std::nullopt);
    EXPECT_EQ(guide.observeReconnected(all), "b");
}

TEST(VehicleCableIdentifier, asksAgainWhenTwoAdaptersGoAtOnce) {
    VehicleCableIdentifier guide({wired("a"), wired("b"), wired("c")});
    EXPECT_FALSE(guide.observeDisconnected({wired("c")}));
    EXPECT_EQ(guide.disconnectedAdapter(), std::nullopt);
    EXPECT_TRUE(guide.observeDisconnected({wired("a"), wired("c")}));
    EXPECT_EQ(guide.disconnectedAdapter(), "b");
}

TEST(VehicleCableIdentifier, takesTheOneNewAdapterWhenStartedWithoutACable) {
    VehicleCableIdentifier guide({wireless("w"), wired("x", "Down")});
    EXPECT_TRUE(guide.baseline().empty());
    EXPECT_EQ(guide.observeReconnected({wireless("w"), wired("x", "Down")}), std::nullopt);
    EXPECT_EQ(guide.observeReconnected({wireless("w"), wired("x", "Down"), wired("v")}), "v");
    EXPECT_EQ(guide.observeReconnected({wired("v"), wired("x")}), std::nullopt);
}

} // namespace
} // namespace kelvara
