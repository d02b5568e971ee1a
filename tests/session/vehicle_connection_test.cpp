/*
 * Covers three things: how vehicleConnections filters adapters and addresses into candidates, how
 * preferredVehicleAddress and the problem texts behave, and how VehicleConnectionResolver::resolve
 * decides. Resolution runs against a ScriptedProbe injected through VehicleResolverEnvironment.
 * That probe answers each source address per round from a script, fails on request or hangs until
 * released, and records every call with its cancel signal. ResolverTest turns each resolution into
 * an Outcome, which holds the result or the exception text, and counts rounds from the captured
 * log lines. The cancellation and timeout tests instead drive a ManualClock step by step, and they
 * release hanging probes before returning so that no probe coroutine outlives its test.
 */
#include "session/vehicle_connection.h"
#include "session/vehicle_connection_resolver.h"

#include "kit/capturing_log.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using P = VehicleConnectionProblem;

constexpr const char* kExpectedVin = "WDD2431121J000001";
constexpr const char* kOtherVehicleVin = "WDD2431121J000002";

// Each address is stored with its mask in subnetMasks, keyed by the address. The index comes from
// the name's last letter, so "ea" gives 1 and "eb" gives 2; that is why log lines below say
// "interface 1". Status defaults to "Up", and nullopt leaves it unset.
DiagnosticNetworkInterface adapter(const std::string& name, std::vector<std::pair<std::string, std::string>> addresses,
                                   DiagnosticAdapterKind kind = DiagnosticAdapterKind::wired,
                                   std::optional<std::string> status = "Up") {
    DiagnosticNetworkInterface result;
    result.name = name;
    result.index = static_cast<int>(name.back() - 'a' + 1);
    result.hardwareId = "{" + name + "}";
    result.kind = kind;
    result.status = std::move(status);
    for (const auto& [address, mask] : addresses) {
        result.addresses.push_back(address);
        result.subnetMasks[address] = mask;
    }
    return result;
}

// Builds a minimal profile whose network and doip sections come from the caller; the single F190
// request satisfies the profile's request list.
DiagnosticProfile profile(const std::string& brand, Json network, Json doip = Json::object()) {
    return DiagnosticProfile(Json{{"id", "test"},
                                  {"brand", brand},
                                  {"models", {"X"}},
                                  {"network", std::move(network)},
                                  {"doip", std::move(doip)},
                                  {"requests", {{{"did", "F190"}}}}});
}

// Flattens candidates to "name address" strings in their original order, so ElementsAreArray also
// checks that the order is kept.
std::vector<std::string> described(const std::vector<VehicleConnection>& connections) {
    std::vector<std::string> result;
    for (const auto& connection : connections) {
        result.push_back(connection.adapter.name + " " + connection.address);
    }
    return result;
}

TEST(VehicleConnections, selectionRules) {
    const std::string mask16 = "255.255.0.0";
    const std::string mask24 = "255.255.255.0";
    const Json linkLocal = {{"localIp", "169.254.0.10"}, {"subnetMask", mask16}};
    struct Case {
        const char* name;
        std::vector<DiagnosticNetworkInterface> adapters;
        Json network;
        const char* vehicle;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"only connected wired adapters",
         {adapter("wa", {{"169.254.1.1", mask16}}, DiagnosticAdapterKind::wireless),
          adapter("va", {{"169.254.1.2", mask16}}, DiagnosticAdapterKind::virtual_),
          adapter("da", {{"169.254.1.3", mask16}}, DiagnosticAdapterKind::wired, "Down"),
          adapter("na", {{"169.254.1.4", mask16}}, DiagnosticAdapterKind::wired, std::nullopt),
          adapter("ua", {{"169.254.1.5", mask16}}, DiagnosticAdapterKind::unknown),
          adapter("aa", {{"169.254.1.6", mask16}}, DiagnosticAdapterKind::wired, "ACTIVE"),
          adapter("oa", {{"169.254.1.7", mask16}}, DiagnosticAdapterKind::wired, "1")},
         linkLocal,
         "",
         {"aa 169.254.1.6", "oa 169.254.1.7"}},
        {"the vehicle's own address", {adapter("ea", {{"169.254.1.1", mask16}})}, linkLocal, "169.254.1.1", {}},
        {"loopback, IPv6 and malformed addresses",
         {adapter("ea",
                  {{"127.0.0.1", "255.0.0.0"}, {"fe80::1", ""}, {"169.254.1.01", mask16}, {"169.254.1.1", mask16}})},
         {{"localIp", "127.0.0.1"}, {"subnetMask", mask16}},
         "169.254.9.9",
         {"ea 169.254.1.1"}},
        {"exact source with another mask when exactness is required",
         {adapter("ea", {{"169.254.0.10", mask24}})},
         {{"localIp", "169.254.0.10"}, {"subnetMask", mask16}, {"requireExactSourceIp", true}},
         "",
         {}},
        {"exact source and mask when exactness is required",
         {adapter("ea", {{"169.254.0.10", mask16}, {"169.254.0.11", mask16}})},
         {{"sourceIp", "169.254.0.10"}, {"subnetMask", mask16}, {"requireExactSourceIp", true}},
         "",
         {"ea 169.254.0.10"}},
        {"profile subnet without a vehicle address",
         {adapter("ea", {{"169.254.7.7", mask24}, {"10.0.0.5", mask24}})},
         linkLocal,
         "",
         {"ea 169.254.7.7"}},
        {"a vehicle address replaces the profile subnet test",
         {adapter("ea", {{"169.254.7.7", mask24}, {"169.254.0.10", mask24}}),
          adapter("fa", {{"192.168.5.20", mask24}})},
         linkLocal,
         "192.168.5.1",
         {"ea 169.254.0.10", "fa 192.168.5.20"}},
        {"the adapter's own mask decides the vehicle subnet",
         {adapter("ea", {{"192.168.5.20", "255.255.255.252"}})},
         linkLocal,
         "192.168.5.1",
         {}},
        {"an unparsable vehicle address counts as none",
         {adapter("ea", {{"169.254.7.7", mask24}})},
         linkLocal,
         "169.254.x",
         {"ea 169.254.7.7"}},
        {"an IPv6 vehicle address disables the profile subnet test",
         {adapter("ea", {{"169.254.7.7", mask24}})},
         linkLocal,
         "fe80::2",
         {}},
        {"a 0.0.0.0 adapter mask never matches", {adapter("ea", {{"10.1.1.1", "0.0.0.0"}})}, linkLocal, "10.2.2.2", {}},
        {"a 0.0.0.0 profile mask never matches",
         {adapter("ea", {{"169.254.7.7", mask24}})},
         {{"localIp", "169.254.0.10"}, {"subnetMask", "0.0.0.0"}},
         "",
         {}},
    };
    // Each case builds a profile from its network section alone; the vehicle address is passed
    // separately and can be empty.
    for (const auto& c : cases) {
        const auto connections = vehicleConnections(c.adapters, profile("Volvo", c.network), c.vehicle);
        EXPECT_THAT(described(connections), ElementsAreArray(c.expected)) << c.name;
    }
}

// A preferred address exists only when exactly one connection is given; zero connections or two of
// them on one adapter both give nullopt.
TEST(VehicleConnections, preferredAddressOnlyForASingleConnection) {
    const auto a = adapter("ea", {{"169.254.1.1", "255.255.0.0"}});
    EXPECT_EQ(preferredVehicleAddress({{a, "169.254.1.1"}}), "169.254.1.1");
    EXPECT_EQ(preferredVehicleAddress({}), std::nullopt);
    EXPECT_EQ(preferredVehicleAddress({{a, "169.254.1.1"}, {a, "169.254.1.2"}}), std::nullopt);
}

// toString prefixes the type name. The exception's what() instead uses "Vehicle connection: " plus
// the bare name, and the resolver tests compare errors against that second form.
TEST(VehicleConnections, problemTextForms) {
    EXPECT_EQ(toString(P::gatewayAmbiguous), "VehicleConnectionProblem.gatewayAmbiguous");
    const VehicleConnectionException error(P::noAdapter);
    EXPECT_STREQ(error.what(), "Vehicle connection: noAdapter");
    EXPECT_EQ(error.problem(), P::noAdapter);
}

// Builds a DoipVehicle that announces port 13400 and, unless told otherwise, the VIN the resolver
// expects.
DoipVehicle reply(const std::string& ip, int logicalAddress, const std::string& vin = kExpectedVin) {
    DoipVehicle vehicle;
    vehicle.ip = ip;
    vehicle.port = 13400;
    vehicle.logicalAddress = logicalAddress;
    vehicle.vin = vin;
    return vehicle;
}

QCoro::Task<std::vector<DoipVehicle>> repliesNow(std::vector<DoipVehicle> replies) {
    co_return replies;
}

// The unreachable co_return makes this a coroutine. The throw therefore lands in the task and
// surfaces when the resolver awaits the probe, not when the probe lambda creates the task.
QCoro::Task<std::vector<DoipVehicle>> failWith(std::string text) {
    throw SocketError(text);
    co_return std::vector<DoipVehicle>();
}

// Stays suspended until the test fires release, then ends with no replies; it stands in for a
// probe that never answers.
QCoro::Task<std::vector<DoipVehicle>> until(CancelSignal release) {
    co_await release;
    co_return std::vector<DoipVehicle>();
}

/// A probe that answers each source address from a script, one entry per round (the last entry
/// repeats), and records which addresses it was asked for and with what stop signal. A hanging
/// probe answers only when the test releases it, so that no probe outlives the test.
struct ScriptedProbe {
    // Held through a shared_ptr, so the probe lambda, its copies and the test all see one state.
    // Replacing m_probe swaps in a fresh state for each table case.
    struct Shared {
        std::map<std::string, std::vector<std::vector<DoipVehicle>>> rounds;
        std::map<std::string, std::string> failures;
        bool hang{false};
        CancelSignal release;
        std::vector<std::string> calls;
        std::vector<CancelSignal> stops;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    VehicleConnectionProbe probe() const {
        return [shared = shared](VehicleConnection connection, DiagnosticProfile, LogSink, CancelSignal cancel) {
            const std::string& source = connection.address;
            // Counting earlier calls for this source before recording gives the round index: 0 on
            // the first call, 1 on the second.
            const auto round = static_cast<std::size_t>(std::count(shared->calls.begin(), shared->calls.end(), source));
            shared->calls.push_back(source);
            shared->stops.push_back(cancel);
            // hang is checked first, so it overrides failures and scripts.
            if (shared->hang) {
                return until(shared->release);
            }
            if (const auto failure = shared->failures.find(source); failure != shared->failures.end()) {
                return failWith(failure->second);
            }
            // operator[] inserts an empty script for an unscripted source, and an empty script
            // means no replies. An index past the end clamps to the last entry, so a one-entry
            // script repeats in round 2.
            const auto& script = shared->rounds[source];
            return repliesNow(script.empty() ? std::vector<DoipVehicle>() : script[std::min(round, script.size() - 1)]);
        };
    }
};

struct Outcome {
    std::optional<VehicleConnectionResolution> resolution;
    std::string error;
};

// Two single-address adapters on separate /24 subnets, with interface indexes 1 and 2.
const std::string kMask = "255.255.255.0";
const auto kAdapterA = adapter("ea", {{"169.254.1.1", kMask}});
const auto kAdapterB = adapter("eb", {{"169.254.2.1", kMask}});
const VehicleConnection kOnA{kAdapterA, "169.254.1.1"};
const VehicleConnection kOnB{kAdapterB, "169.254.2.1"};

// Per the table case names, the mercedes() profile is the strict case that insists on gateway
// 1059, and the volvo() profile with 1001 may fall back to another ECU.
DiagnosticProfile mercedes(Json network = Json::object()) {
    return profile("Mercedes-Benz", std::move(network), {{"gatewayAddress", "1059"}});
}

DiagnosticProfile volvo(Json network = Json::object()) {
    return profile("Volvo", std::move(network), {{"gatewayAddress", "1001"}});
}

class ResolverTest : public ::testing::Test {
protected:
    // Setting the pause to zero lets two rounds run at once under runSync's 5 s limit. Any
    // exception is turned into its what() text, so table cases can compare problems as strings.
    Outcome resolve(std::vector<VehicleConnection> candidates, const DiagnosticProfile& profile,
                    const std::string& vin = kExpectedVin, std::optional<std::string> identified = {},
                    std::optional<std::string> last = {}) {
        VehicleResolverEnvironment environment;
        environment.probe = m_probe.probe();
        environment.policy.identificationPause = 0ms; // the pause itself is tested with a manual clock
        try {
            return {test::runSync(VehicleConnectionResolver::resolve(CancelSignal(), std::move(candidates), vin,
                                                                     std::move(identified), m_log.sink(),
                                                                     std::move(last), profile, environment),
                                  5s),
                    {}};
        } catch (const std::exception& e) {
            return {std::nullopt, e.what()};
        }
    }

    // Counts the lines that start a round, so a run that never probes gives 0 and a repeated
    // identification gives 2.
    std::size_t rounds() const {
        return static_cast<std::size_t>(std::count_if(m_log.lines().begin(), m_log.lines().end(), [](const auto& line) {
            return line.starts_with("Startup identification round ");
        }));
    }

    ScriptedProbe m_probe;
    test::CapturingLog m_log;
};

TEST_F(ResolverTest, problemDecisionTable) {
    struct Case {
        const char* name;
        std::vector<VehicleConnection> candidates;
        DiagnosticProfile profile;
        std::map<std::string, std::vector<std::vector<DoipVehicle>>> rounds;
        std::string vin;
        std::optional<P> problem; ///< none: resolved
        std::string chosenReply;  ///< the chosen reply's IP; "" for a resolution without one
        std::size_t roundsRun;
    };
    const auto five = [] {
        std::vector<VehicleConnection> result;
        for (char name = 'a'; name <= 'e'; ++name) {
            const std::string address = "169.254." + std::to_string(name - 'a' + 1) + ".1";
            result.push_back({adapter(std::string("e") + name, {{address, kMask}}), address});
        }
        return result;
    }();
    // Both replies come from the same IP and differ only in logical address; a strict profile
    // accepts only 0x1059.
    const auto otherEcu = reply("169.254.1.2", 0x1A01);
    const auto gateway = reply("169.254.1.2", 0x1059);
    // A vehicleIp in the profile is the fallback endpoint when no reply arrives, but it serves
    // only for a single candidate and only when it is IPv4.
    const Json reference = {{"vehicleIp", "169.254.1.2"}};
    // Cases that settle in round 1 expect 1 round; cases left unresolved, such as the strict
    // gateway missing or no reply at all, run both. The padded, lowercase expected VIN still
    // selects the matching reply at 169.254.2.2. A reply whose IP equals the probe's own source
    // address is treated as the broadcast's echo, so it ends as noVehicle after two rounds.
    const Case cases[] = {
        {"no candidates", {}, volvo(), {}, kExpectedVin, P::noAdapter, "", 0},
        {"one address on two adapters",
         {kOnA, {kAdapterB, "169.254.1.1"}},
         volvo(),
         {},
         kExpectedVin,
         P::duplicateAddress,
         "",
         0},
        {"five adapters", five, volvo(), {}, kExpectedVin, P::ambiguous, "", 0},
        {"strict: only another ECU in both rounds",
         {kOnA},
         mercedes(),
         {{"169.254.1.1", {{otherEcu}}}},
         kExpectedVin,
         P::gatewayNotFound,
         "",
         2},
        {"strict: the gateway answers in round 2",
         {kOnA},
         mercedes(),
         {{"169.254.1.1", {{otherEcu}, {otherEcu, gateway}}}},
         kExpectedVin,
         std::nullopt,
         "169.254.1.2",
         2},
        {"other brand: another ECU is used",
         {kOnA},
         volvo(),
         {{"169.254.1.1", {{otherEcu}}}},
         kExpectedVin,
         std::nullopt,
         "169.254.1.2",
         1},
        {"other brand: the gateway is preferred",
         {kOnA},
         volvo(),
         {{"169.254.1.1", {{reply("169.254.1.3", 0x1A01), reply("169.254.1.2", 0x1001)}}}},
         kExpectedVin,
         std::nullopt,
         "169.254.1.2",
         1},
        {"VINs differ from the expected one",
         {kOnA, kOnB},
         volvo(),
         {{"169.254.1.1", {{reply("169.254.1.2", 0x1001, kOtherVehicleVin)}}}},
         kExpectedVin,
         P::vinMismatch,
         "",
         1},
        {"no expected VIN",
         {kOnA},
         volvo(),
         {{"169.254.1.1", {{reply("169.254.1.2", 0x1001, kOtherVehicleVin)}}}},
         "",
         std::nullopt,
         "169.254.1.2",
         1},
        {"an invalid expected VIN is not compared",
         {kOnA},
         volvo(),
         {{"169.254.1.1", {{reply("169.254.1.2", 0x1001, kOtherVehicleVin)}}}},
         "WDD24311",
         std::nullopt,
         "169.254.1.2",
         1},
        {"the expected VIN picks its vehicle",
         {kOnA, kOnB},
         volvo(),
         {{"169.254.1.1", {{reply("169.254.1.2", 0x1001, kOtherVehicleVin)}}},
          {"169.254.2.1", {{reply("169.254.2.2", 0x1001)}}}},
         " wdd2431121j000001 ",
         std::nullopt,
         "169.254.2.2",
         1},
        {"no valid VIN in the replies, one adapter",
         {kOnA},
         volvo(),
         {{"169.254.1.1", {{reply("169.254.1.2", 0x1001, "")}}}},
         kExpectedVin,
         P::noVehicle,
         "",
         1},
        {"no valid VIN in the replies, two adapters",
         {kOnA, kOnB},
         volvo(),
         {{"169.254.1.1", {{reply("169.254.1.2", 0x1001, "")}}}},
         kExpectedVin,
         P::ambiguous,
         "",
         1},
        {"strict: one gateway at two addresses of one adapter",
         {kOnA},
         mercedes(),
         {{"169.254.1.1", {{gateway, reply("169.254.1.3", 0x1059)}}}},
         kExpectedVin,
         P::gatewayAmbiguous,
         "",
         1},
        {"other brand: one gateway at two addresses",
         {kOnA},
         volvo(),
         {{"169.254.1.1", {{reply("169.254.1.2", 0x1001), reply("169.254.1.3", 0x1001)}}}},
         kExpectedVin,
         P::ambiguous,
         "",
         1},
        {"strict: the same gateway through two adapters",
         {kOnA, kOnB},
         mercedes(),
         {{"169.254.1.1", {{gateway}}}, {"169.254.2.1", {{gateway}}}},
         kExpectedVin,
         P::ambiguous,
         "",
         1},
        {"one gateway announced twice",
         {kOnA},
         mercedes(),
         {{"169.254.1.1", {{gateway, gateway}}}},
         kExpectedVin,
         std::nullopt,
         "169.254.1.2",
         1},
        {"no reply, one adapter, a reference address", {kOnA}, volvo(reference), {}, kExpectedVin, std::nullopt, "", 2},
        {"no reply, two adapters, a reference address",
         {kOnA, kOnB},
         volvo(reference),
         {},
         kExpectedVin,
         P::ambiguous,
         "",
         2},
        {"no reply, one adapter, an IPv6 reference address",
         {kOnA},
         volvo({{"vehicleIp", "fe80::2"}}),
         {},
         kExpectedVin,
         P::noVehicle,
         "",
         2},
        {"strict without any reply", {kOnA}, mercedes(), {}, kExpectedVin, P::noVehicle, "", 2},
        {"the broadcast's own echo is no reply",
         {kOnA},
         volvo(),
         {{"169.254.1.1", {{reply("169.254.1.1", 0x1001)}}}},
         kExpectedVin,
         P::noVehicle,
         "",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh probe state and log for each case, so call counts, round counts and scripts do not
        // carry over.
        m_probe = ScriptedProbe();
        m_probe.shared->rounds = c.rounds;
        m_log = test::CapturingLog();
        const Outcome outcome = resolve(c.candidates, c.profile, c.vin);
        if (c.problem) {
            EXPECT_EQ(outcome.error, "Vehicle connection: " + std::string(vehicleConnectionProblemName(*c.problem)));
        } else {
            ASSERT_TRUE(outcome.resolution) << outcome.error;
            // Compares an empty string when the resolution carries no vehicle, as in the
            // reference-address fallback.
            EXPECT_EQ(outcome.resolution->vehicle ? outcome.resolution->vehicle->ip : "", c.chosenReply);
        }
        EXPECT_EQ(rounds(), c.roundsRun) << m_log.joined();
    }
}

// Round 1 brings only 0x1A01, which a strict profile cannot use, so the resolver pauses and
// repeats. The summary then counts replies across both rounds: 1 + 2 = 3.
TEST_F(ResolverTest, logLinesOfAStrictRunOverTwoRounds) {
    m_probe.shared->rounds["169.254.1.1"] = {{reply("169.254.1.2", 0x1A01)},
                                             {reply("169.254.1.2", 0x1A01), reply("169.254.1.2", 0x1059)}};
    const Outcome outcome = resolve({kOnA}, mercedes());
    ASSERT_TRUE(outcome.resolution) << outcome.error;
    EXPECT_EQ(outcome.resolution->connection.address, "169.254.1.1");
    EXPECT_EQ(outcome.resolution->vehicle->logicalAddress, 0x1059);
    EXPECT_THAT(m_log.lines(),
                ElementsAre("Startup identification round 1/2; adapters=1",
                            "Waiting for the vehicle before repeating identification.",
                            "Startup identification round 2/2; adapters=1",
                            "Vehicle identification: 3 ECU replies on 1 adapter(s); gateway=1059; candidates=1",
                            "Selected diagnostic gateway 1059 at 169.254.1.2; secondary ECU announcements do not "
                            "represent separate vehicles."));
}

// The probe fails in both rounds, and each failure is logged with the adapter's index. The
// profile's vehicleIp still yields a resolution on the single adapter, with no vehicle attached.
TEST_F(ResolverTest, referenceFallbackAndFailedProbesAreLogged) {
    m_probe.shared->failures["169.254.1.1"] = "refused";
    const Outcome outcome = resolve({kOnA}, volvo({{"vehicleIp", "169.254.1.2"}}));
    ASSERT_TRUE(outcome.resolution) << outcome.error;
    EXPECT_EQ(outcome.resolution->connection.address, "169.254.1.1");
    EXPECT_FALSE(outcome.resolution->vehicle);
    EXPECT_THAT(m_log.lines(),
                ElementsAre("Startup identification round 1/2; adapters=1",
                            "Identification check on interface 1 failed: SocketException: refused",
                            "Waiting for the vehicle before repeating identification.",
                            "Startup identification round 2/2; adapters=1",
                            "Identification check on interface 1 failed: SocketException: refused",
                            "No identification reply; using reference endpoint 169.254.1.2 on one verified adapter. "
                            "Vehicle connection is not yet confirmed."));

    // A failing probe does not hold up the others.
    m_log = test::CapturingLog();
    m_probe.shared->rounds["169.254.2.1"] = {{reply("169.254.2.2", 0x1001)}};
    const Outcome other = resolve({kOnA, kOnB}, volvo());
    ASSERT_TRUE(other.resolution) << other.error;
    EXPECT_EQ(other.resolution->connection.adapter.name, "eb");
    EXPECT_TRUE(m_log.contains("Vehicle identification: 1 ECU replies on 1 adapter(s); gateway=1001; candidates=1"))
        << m_log.joined();
}

// Adapter "ea" has two addresses but is probed once, from the address matching the profile's
// localIp, 169.254.1.9. A last adapter moves to the front. A known identified adapter is the only
// one probed. An identified id that is no candidate is ignored, and the last adapter goes first
// instead.
TEST_F(ResolverTest, rankingProbesOneAddressPerAdapter) {
    const auto a = adapter("ea", {{"169.254.1.1", kMask}, {"169.254.1.9", kMask}});
    const auto b = adapter("eb", {{"169.254.2.1", kMask}});
    const auto c = adapter("ec", {{"169.254.3.1", kMask}});
    const auto d = adapter("ed", {{"169.254.4.1", kMask}});
    const std::vector<VehicleConnection> candidates = {
        {a, "169.254.1.1"}, {a, "169.254.1.9"}, {b, "169.254.2.1"}, {c, "169.254.3.1"}, {d, "169.254.4.1"}};
    const auto sourceProfile = volvo({{"localIp", "169.254.1.9"}});
    struct Case {
        const char* name;
        std::optional<std::string> identified;
        std::optional<std::string> last;
        std::vector<std::string> probed;
    };
    const Case cases[] = {
        {"given order, the source address first", {}, {}, {"169.254.1.9", "169.254.2.1", "169.254.3.1", "169.254.4.1"}},
        {"the last adapter first", {}, c.stableId(), {"169.254.3.1", "169.254.1.9", "169.254.2.1", "169.254.4.1"}},
        {"the identified adapter alone", d.stableId(), c.stableId(), {"169.254.4.1"}},
        {"an identified adapter that is not a candidate",
         std::string("{gone}"),
         b.stableId(),
         {"169.254.2.1", "169.254.1.9", "169.254.3.1", "169.254.4.1"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        m_probe = ScriptedProbe();
        // The outcome is ignored: no source is scripted, so resolution fails, and only the order
        // of calls matters.
        resolve(candidates, sourceProfile, kExpectedVin, testCase.identified, testCase.last);
        const std::vector<std::string> firstRound(m_probe.shared->calls.begin(),
                                                  m_probe.shared->calls.begin() +
                                                      static_cast<std::ptrdiff_t>(testCase.probed.size()));
        EXPECT_THAT(firstRound, ElementsAreArray(testCase.probed));
        // No replies means two rounds, so each probed address appears twice.
        EXPECT_EQ(m_probe.shared->calls.size(), 2 * testCase.probed.size());
    }
}

// Both probes hang, or the resolver sits in its pause; either way, firing the stop signal must end
// resolution with no clock advance and no second round.
TEST(VehicleConnectionResolver, cancellationEndsTheWaitAndTheProbesAtOnce) {
    for (const bool duringProbe : {false, true}) {
        SCOPED_TRACE(duringProbe ? "during a probe" : "during the pause");
        test::ManualClock clock;
        ScriptedProbe probe;
        probe.shared->hang = duringProbe;
        CancelSignal stop;
        VehicleResolverEnvironment environment;
        environment.probe = probe.probe();
        environment.clock = &clock;
        auto task = VehicleConnectionResolver::resolve(stop, {kOnA, kOnB}, kExpectedVin, {}, {}, {}, volvo(),
                                                       environment);
        // Both probes running (each under its limit) or the 500 ms pause: sleepers on the clock.
        const std::size_t waiting = duringProbe ? 2 : 1;
        // The resolver reaches its sleeps only as the event loop runs, so the loop is spun, up to
        // 100 turns, until the expected number of sleepers is registered.
        for (int turn = 0; turn < 100 && clock.sleepers() != waiting; ++turn) {
            test::spinEventLoop();
        }
        ASSERT_EQ(clock.sleepers(), waiting);
        const auto before = clock.monotonicNow();
        stop.fire();
        EXPECT_EQ(test::runSyncError(std::move(task)), "Vehicle connection cancelled.");
        // An unchanged clock shows that cancellation ended the sleeps instead of waiting them out.
        EXPECT_EQ(clock.monotonicNow(), before);
        EXPECT_EQ(probe.shared->calls.size(), 2u) << "no second round";
        for (const auto& signal : probe.shared->stops) {
            EXPECT_TRUE(signal.isFired()) << "the probes' discoveries are told to stop";
        }
        // Releases the hanging probes so their coroutines finish before the clock and probe state
        // go out of scope.
        probe.shared->release.fire();
        test::spinEventLoop();
    }
}

// The three steps cover the 5 s probe limit in round 1, the 500 ms pause and the limit in round 2.
// The hanging probe is then reported as a timeout and ignored, so resolution ends as noVehicle.
TEST(VehicleConnectionResolver, aProbeThatOutrunsItsLimitIsLoggedAndIgnored) {
    test::ManualClock clock;
    ScriptedProbe probe;
    probe.shared->hang = true;
    test::CapturingLog log;
    VehicleResolverEnvironment environment;
    environment.probe = probe.probe();
    environment.clock = &clock;
    auto task = VehicleConnectionResolver::resolve({}, {kOnA}, kExpectedVin, {}, log.sink(), {}, volvo(), environment);
    for (const auto step : {5000ms, 500ms, 5000ms}) {
        // Advancing before the next sleep is registered would wake nothing, so each step waits
        // until something sleeps on the clock.
        for (int turn = 0; turn < 100 && clock.sleepers() == 0; ++turn) {
            test::spinEventLoop();
        }
        clock.advance(step);
    }
    EXPECT_EQ(test::runSyncError(std::move(task)), "Vehicle connection: noVehicle");
    EXPECT_TRUE(log.contains("Identification check on interface 1 failed: TimeoutException after 0:00:05.000000: "
                             "Vehicle identification check timed out."))
        << log.joined();
    probe.shared->release.fire();
    test::spinEventLoop();
}

TEST(VehicleConnectionResolver, theRealProbeRefusesANonContiguousMaskBeforeSending) {
    const auto odd = adapter("ea", {{"169.254.1.1", "255.0.255.0"}});
    EXPECT_EQ(test::runSyncError(VehicleConnectionResolver::probe({odd, "169.254.1.1"}, volvo(), {}, {})),
              "FormatException: Non-contiguous subnet mask");
}

} // namespace
} // namespace kelvara
