#include "host/vehicle_network_mode.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelvara {
namespace {

constexpr const char* kGuid = "{01234567-89AB-CDEF-0123-456789abcdef}";

std::vector<std::string> line(const char* local, const char* prefix, const char* vehicle, const char* guid = kGuid) {
    return {"--prepare-vehicle-network", guid, local, prefix, vehicle};
}

TEST(VehicleNetworkArguments, acceptOnlyTheDesignedCommandLine) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool accepted;
    };
    const Case cases[] = {
        {"link-local", line("169.254.10.1", "16", "169.254.10.2"), true},
        {"two-digit prefix with a zero", line("10.1.2.3", "08", "10.200.0.1"), true},
        {"discover", line("192.168.7.1", "24", "discover"), true},
        {"172.16/12", line("172.31.0.1", "12", "172.16.0.9"), true},
        {"four arguments", {"--prepare-vehicle-network", kGuid, "169.254.10.1", "16"}, false},
        {"six arguments", {"--prepare-vehicle-network", kGuid, "169.254.10.1", "16", "discover", "x"}, false},
        {"GUID without braces", line("169.254.10.1", "16", "discover", "01234567-89AB-CDEF-0123-456789ABCDEF"), false},
        {"GUID too short", line("169.254.10.1", "16", "discover", "{01234567-89AB-CDEF-0123-456789ABCDE}"), false},
        {"local 256.1.1.1", line("256.1.1.1", "16", "discover"), false},
        {"prefix 0", line("169.254.10.1", "0", "discover"), false},
        {"prefix 31", line("169.254.10.1", "31", "discover"), false},
        {"prefix 024", line("169.254.10.1", "024", "discover"), false},
        {"prefix 8a", line("10.1.2.3", "8a", "discover"), false},
        {"prefix blank", line("10.1.2.3", "", "discover"), false},
        {"public local", line("8.8.8.8", "24", "discover"), false},
        {"172.32 is public", line("172.32.0.1", "24", "discover"), false},
        {"vehicle equals local", line("169.254.10.1", "16", "169.254.10.1"), false},
        {"vehicle in another network", line("169.254.10.1", "16", "10.0.0.2"), false},
        {"vehicle host part all ones", line("169.254.10.1", "16", "169.254.255.255"), false},
        {"local host part zero", line("192.168.1.0", "24", "discover"), false},
        {"local host part all ones", line("192.168.1.255", "24", "discover"), false},
        {"DISCOVER is no discover word", line("169.254.10.1", "16", "DISCOVER"), false},
        {"vehicle not an address", line("169.254.10.1", "16", "vehicle"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseVehicleNetworkArguments(c.arguments).has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(prepareVehicleNetwork(c.arguments, false), 60);
        }
    }
    const auto parsed = parseVehicleNetworkArguments(line("10.1.2.3", "08", "discover"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->prefix, 8);
    EXPECT_EQ(parsed->local, 0x0A010203U);
    EXPECT_FALSE(parsed->vehicle);
}

TEST(VehicleNetworkArguments, theProgramPrintsItsCodeAsTheLastLine) {
    std::ostringstream out;
    EXPECT_EQ(runVehicleNetworkMode({"--prepare-vehicle-network", kGuid}, out), 60);
    EXPECT_EQ(out.str(), "60\n");
    // Only the two switches select the mode.
    std::ostringstream other;
    EXPECT_EQ(runVehicleNetworkMode({"--prepare", kGuid, "169.254.10.1", "16", "discover"}, other), 60);
    EXPECT_EQ(other.str(), "60\n");
}

} // namespace
} // namespace kelvara
