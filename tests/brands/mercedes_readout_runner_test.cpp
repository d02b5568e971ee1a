/*
 * Exercises MercedesReadoutRunner against simulated DoIP gateways. A RunnerBench owns two
 * simulators: the test's own gateway, already connected, and a second gateway that the runner's
 * connection factory reaches whatever address it asks for. The bench's callbacks count
 * discoveries, keep the options of each connection the runner requests, and collect records,
 * decoded values and log lines. Each test scripts UDS answers with respond, runs the runner
 * synchronously and checks a compact summary of the records. It also checks the requests each
 * simulator received and which connections remain open afterwards.
 */
#include "brands/mercedes/mercedes_readout_runner.h"

#include "core/error.h"
#include "core/hex.h"
#include "protocol/doip/doip_client.h"
#include "protocol/tls/vehicle_tls_policy.h"
#include "kit/hex_text.h"
#include "kit/temp_dir.h"
#include "kit/capturing_log.h"
#include "sim/doip_gateway_simulator.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using sim::DoipGatewaySimulator;
using test::CapturingLog;
using test::runSync;
using test::runSyncError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// kVin has 17 characters; the short-VIN case drops one character and expects the run to do
// nothing.
constexpr const char* kVin = "W1K0000000A000001";
// 0x1061 is 4193 in decimal, which is the ECU number the confirmer receives in the first test.
constexpr std::uint16_t kBattery = 0x1061;
// Used both as the second simulator's gateway address and as the default logical address of
// discovered vehicles, so those match groups whose gateway is "1010".
constexpr std::uint16_t kOther = 0x1010;

using test::hex;

// 0x62 is the positive response to the 0x22 read, followed by the identifier F1 90 and then the
// VIN's bytes.
QByteArray f190(const std::string& vin) {
    return hex("62 F1 90") + QByteArray::fromStdString(vin);
}

// Reads the whole first data byte with factor 1 and offset 0, so the decoded value equals the raw
// byte; for example, data 2A decodes to 42.0.
Json byteField(const char* key) {
    return Json{{"key", key},  {"field", key}, {"offset", 0}, {"bits", 8},
                {"factor", 1}, {"add", 0},     {"min", 0},    {"max", 255}};
}

/// A group whose one variant matches the BMS50 F100 response 62 F1 00 00 A0 13 07.
Json runnerGroup(const std::string& module, const std::string& gateway, const std::string& target,
                 std::vector<Json> reads, Json extra = Json::object()) {
    // An all-FF mask makes every byte of the F100 answer significant, so one changed byte, as in
    // the "no matching variant" case, leaves the group unmatched.
    Json variant{
        {"name", module + " variant"},
        {"matches",
         Json::array({Json{{"did", "F100"}, {"value", "62 F1 00 00 A0 13 07"}, {"mask", "FF FF FF FF FF FF FF"}}})},
        {"reads", reads}};
    Json result{{"platforms", Json::array({"EVA2"})},
                {"module", module},
                {"source", "plan"},
                {"gateway", gateway},
                {"target", target},
                {"variants", Json::array({variant})}};
    // Extra keys such as bmsFamily or endpointHints are added last, so they can also replace the
    // defaults above.
    for (const auto& [key, value] : extra.items()) {
        result[key] = value;
    }
    return result;
}

// Rules marked anybody are read before the other rules, as the first test's expected order shows.
Json runnerRule(const char* did, bool anybody = false) {
    Json result{{"did", did}, {"fields", Json::array({byteField(did)})}};
    if (anybody) {
        result["anybody"] = true;
    }
    return result;
}

/// Answers the identity reads of a unit at `target` for the VIN under test.
void identify(DoipGatewaySimulator& gateway, std::uint16_t target, const std::string& vin = kVin) {
    // The F100 answer given here equals the variant in runnerGroup exactly, so a unit answering
    // these three reads matches unless a test overrides one of them.
    gateway.respond(target, hex("22 F1 90"), f190(vin));
    gateway.respond(target, hex("22 F1 00"), hex("62 F1 00 00 A0 13 07"));
    gateway.respond(target, hex("22 F1 54"), hex("62 F1 54 01 02"));
}

// Hands the runner a fixed discovery result, so no network discovery takes place.
QCoro::Task<std::vector<DoipVehicle>> canned(std::vector<DoipVehicle> vehicles) {
    co_return vehicles;
}

QCoro::Task<> done() {
    co_return;
}

DoipVehicle vehicle(const std::string& ip, int port, const std::string& vin, int address = kOther) {
    DoipVehicle found;
    found.ip = ip;
    found.port = port;
    found.vin = vin;
    found.logicalAddress = address;
    found.protocolVersion = 2;
    return found;
}

/// The test's own connection (gateway 0x1059), one more gateway behind 0x1010 that the runner's
/// factory reaches for any address, canned discovery and everything the runner reports.
struct RunnerBench {
    // The second simulator takes gateway address 0x1010 to match the groups' "1010" gateway. The
    // own client is connected before any runner exists, so a runner gets a live connection.
    // Options are copied afterwards so that tests can change them before calling runner().
    RunnerBench() {
        other.setGatewayAddress(kOther);
        own = std::make_shared<DoipClient>(ownGateway.options(), log.sink());
        runSync(own->connect(), 5s);
        options = ownGateway.options();
    }

    std::shared_ptr<MercedesReadoutRunner> runner(Json plan, std::string vin = kVin) {
        auto runner = std::make_shared<MercedesReadoutRunner>(
            MercedesReadoutPlan::fromJson(plan), "EVA2", "BMS50", std::move(vin), own, options,
            [this] {
                // Counts discovery calls; groups on the test's own gateway 0x1059 need none, and
                // one run with several groups needs at most one.
                ++discoveries;
                return canned(discovered);
            },
            [this](const DoipConnectionOptions& given) {
                // The options are stored as the runner asked for them, before the redirect below,
                // so tests can check the requested IP, port, TLS flag and timeouts.
                this->made.push_back(given);
                auto actual = given;
                // Whatever endpoint was requested, the client actually connects to the second
                // simulator on loopback.
                actual.vehicleIp = "127.0.0.1";
                actual.sourceIp = "127.0.0.1";
                actual.tcpPort = other.port();
                actual.useTls = false; // the stand-in gateway speaks plain DoIP
                auto client = std::make_shared<DoipClient>(actual, log.sink());
                clients.push_back(client);
                return client;
            },
            [this] { return cancelled; },
            [this](const Json& record) {
                // The record is stored before onRecord runs, so the hook sees it already in
                // records.
                records.push_back(record);
                if (onRecord) {
                    onRecord(record);
                }
            },
            [this](const MercedesReadoutValues& values) { values_.push_back(values); },
            [this](const std::string& line) { lines.push_back(line); });
        return runner;
    }

    // Renders each record as one line in one of three shapes. Skips and other statuses with a
    // reason read "module status reason". Statuses without a reason read "module status". Reads
    // read "module DID" plus either "+" or "-" and the NRC in decimal; for example, 7F 22 33 gives
    // "-51".
    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        for (const auto& record : records) {
            if (record.contains("reason")) {
                out.push_back(jsonText(record["module"]) + " " + jsonText(record["status"]) + " " +
                              jsonText(record["reason"]));
            } else if (record.contains("status")) {
                out.push_back(jsonText(record["module"]) + " " + jsonText(record["status"]));
            } else {
                out.push_back(jsonText(record["module"]) + " " + jsonText(record["did"]) + " " +
                              (record["positive"].get<bool>() ? "+" : "-" + jsonText(record["nrc"])));
            }
        }
        return out;
    }
    // Keeps only payload type 0x8001 diagnostic messages and drops the first four payload bytes,
    // the source and target logical addresses. This leaves the bare UDS request, such as 22 01 01.
    static std::vector<QByteArray> requests(const DoipGatewaySimulator& gateway) {
        std::vector<QByteArray> out;
        for (const auto& frame : gateway.received()) {
            if (frame.type == 0x8001) {
                out.push_back(frame.payload.mid(4));
            }
        }
        return out;
    }

    DoipGatewaySimulator ownGateway;
    DoipGatewaySimulator other;
    CapturingLog log;
    std::shared_ptr<DoipClient> own;
    DoipConnectionOptions options;
    std::vector<DoipVehicle> discovered;
    int discoveries{0};
    std::vector<DoipConnectionOptions> made;
    std::vector<std::shared_ptr<DoipClient>> clients;
    // Returned by the runner's cancel callback on each call; a test can flip it from inside a
    // callback to stop a run midway.
    bool cancelled{false};
    std::vector<Json> records;
    // Optional hook called after each record is stored; one test uses it to shorten the read
    // deadline partway through a run.
    std::function<void(const Json& record)> onRecord;
    std::vector<MercedesReadoutValues> values_;
    std::vector<std::string> lines;
};

// Wraps the given groups into the top-level object that MercedesReadoutPlan::fromJson reads.
Json plan(std::vector<Json> groups) {
    return Json{{"groups", groups}};
}

TEST(MercedesReadoutRunner, batteryControllerOnTheTestsConnectionAndReReadAfterAuthentication) {
    // The group's gateway "1059" is the test's own gateway, so the runner reuses the own
    // connection, with no discovery and no new client.
    RunnerBench bench;
    identify(bench.ownGateway, kBattery);
    // The NRCs 0x33, 0x31 and 0x34 appear in the summary as 51, 49 and 52.
    bench.ownGateway.respond(kBattery, hex("22 01 01"), hex("7F 22 33"));
    bench.ownGateway.respond(kBattery, hex("22 01 02"), hex("62 01 02 2A"));
    bench.ownGateway.respond(kBattery, hex("22 01 03"), hex("7F 22 31"));
    bench.ownGateway.respond(kBattery, hex("22 01 04"), hex("7F 22 34"));
    auto runner = bench.runner(plan({runnerGroup(
        "BMS50", "1059", "1061", {runnerRule("0104"), runnerRule("0101"), runnerRule("0103"), runnerRule("0102", true)},
        Json{{"bmsFamily", "BMS50"}})}));
    // The confirmer adds a record of its own, so its place in the summary shows that confirmation
    // comes after the identity reads and before any rule read. It receives the VIN, the spaced
    // F100 answer and the target 0x1061 as 4193.
    runner->setVehicleTlsConfirmer([&bench](DoipClient&, std::string vin, QByteArray f100, int ecu) {
        bench.records.push_back(
            Json{{"module", "confirm " + vin + " " + spacedHex(f100) + " " + std::to_string(ecu)}, {"status", "pin"}});
        return done();
    });
    // Rules are listed in the plan out of order on purpose, so the expected summary proves the
    // runner sorts them.
    runSync(runner->run(), 5s);

    // Identity in order, then the unauthenticated rule first, then DIDs in ascending order.
    EXPECT_THAT(bench.summary(), ElementsAre("BMS50 F190 +", "BMS50 F100 +", "BMS50 F154 +",
                                             "confirm W1K0000000A000001 62 F1 00 00 A0 13 07 4193 pin", "BMS50 0102 +",
                                             "BMS50 0101 -51", "BMS50 0103 -49", "BMS50 0104 -52"));
    EXPECT_EQ(bench.discoveries, 0);
    EXPECT_TRUE(bench.made.empty());
    EXPECT_TRUE(bench.own->isActive()); // the test's own connection stays open
    EXPECT_EQ(runner->activeClient(), nullptr);
    // NRC 33 and 34 mark a DID for the authenticated re-read; 31 does not.
    EXPECT_THAT(runner->deniedDids(), ElementsAre("0101", "0104"));
    // All four rules stay indexed by DID, whether their read succeeded or was denied.
    EXPECT_EQ(runner->rulesByDid().size(), 4u);

    // The first record is the F190 identity read; unlike rule reads, it carries the identity flag
    // and no sourceRule.
    const Json& identity = bench.records[0];
    EXPECT_EQ(dumpCompact(identity["uds"]), "\"62 F1 90 57 31 4B 30 30 30 30 30 30 30 41 30 30 30 30 30 31\"");
    EXPECT_TRUE(identity["identity"].get<bool>());
    EXPECT_FALSE(identity.contains("sourceRule"));
    std::vector<std::string> keys;
    // The fifth record is the first rule read, after three identity records and the confirmer's
    // record; its key order is fixed and checked as a whole.
    for (const auto& [key, value] : bench.records[4].items()) {
        keys.push_back(key);
    }
    EXPECT_THAT(keys, ElementsAre("timestamp", "supplemental", "identity", "module", "gateway", "targetAddress", "did",
                                  "positive", "nrc", "pendingCount", "uds", "data", "sourceRule", "vehicleValidated"));
    EXPECT_EQ(bench.records[4]["data"], "2A");
    EXPECT_EQ(bench.records[4]["targetAddress"], "1061");
    ASSERT_EQ(runner->results().size(), 1u);
    // The 2A data byte decodes through byteField to 42.0; only the positive rule contributes a
    // field to this result.
    EXPECT_EQ(runner->results()[0].fields["0102"], 42.0);
    EXPECT_EQ(bench.values_.size(), 1u);

    // After authentication: only DIDs in the given set are re-read.
    bench.records.clear();
    // The unit now answers 0101 positively; 0104 still answers with NRC 52 but is not requested
    // again.
    bench.ownGateway.respond(kBattery, hex("22 01 01"), hex("62 01 01 07"));
    // Only 0101 is in the given set, so 0104 stays in deniedDids after this call.
    runSync(runner->readRemainingAuthenticatedBms({"0101"}), 5s);
    ASSERT_EQ(bench.records.size(), 1u);
    // A re-read record uses a shorter key set than a first-pass read: it has no timestamp, gateway
    // or sourceRule, and it adds afterAuthentication.
    EXPECT_EQ(dumpCompact(bench.records[0]),
              R"({"module":"BMS50","targetAddress":"1061","did":"0101","positive":true,"nrc":null,)"
              R"("afterAuthentication":true,"supplemental":true,"uds":"62 01 01 07","data":"07"})");
    EXPECT_THAT(runner->deniedDids(), ElementsAre("0104"));
    ASSERT_EQ(runner->results().size(), 2u);
    EXPECT_EQ(runner->results()[1].fields["0101"], 7.0);
    EXPECT_EQ(runner->activeClient(), nullptr);
}

TEST(MercedesReadoutRunner, aFailedReReadIsReportedAndClosesTheConnection) {
    RunnerBench bench;
    identify(bench.ownGateway, kBattery);
    bench.ownGateway.respond(kBattery, hex("22 01 01"), hex("7F 22 33"));
    bench.ownGateway.respond(kBattery, hex("22 01 02"), hex("7F 22 34"));
    auto runner = bench.runner(plan({runnerGroup("BMS50", "1059", "1061", {runnerRule("0101"), runnerRule("0102")})}));
    // The first run uses the default deadline; both DIDs are denied with NRC 51 and 52, which
    // queues both for the re-read.
    runSync(runner->run(), 30s);
    ASSERT_THAT(runner->deniedDids(), ElementsAre("0101", "0102"));

    // Only the re-read runs out of time: its answer comes after the deadline, whatever the load.
    bench.records.clear();
    // Shortened only after the first run, so the first-pass reads cannot time out.
    runner->setReadDeadline(50ms);
    // The scripted answer waits 30 s, far beyond the 50 ms deadline.
    bench.ownGateway.respond(kBattery, hex("22 01 01"), sim::SimUdsAnswer{hex("62 01 01 07"), 0, 30s});
    // The timeout on 0101 ends the re-read: only one record appears, 0102 is not tried, and both
    // DIDs remain denied.
    runSync(runner->readRemainingAuthenticatedBms({"0101", "0102"}), 30s);
    ASSERT_EQ(bench.records.size(), 1u);
    EXPECT_EQ(bench.records[0]["status"], "optionalReadUnavailable");
    EXPECT_THAT(jsonText(bench.records[0]["reason"]), HasSubstr("Timeout"));
    EXPECT_FALSE(bench.records[0].contains("timestamp"));
    EXPECT_FALSE(bench.own->isActive());
    EXPECT_THAT(runner->deniedDids(), ElementsAre("0101", "0102"));
    EXPECT_EQ(runner->activeClient(), nullptr);
}

TEST(MercedesReadoutRunner, aTimedOutReadOnTheTestsConnectionSkipsTheGroupAndClosesIt) {
    RunnerBench bench;
    identify(bench.ownGateway, kBattery);
    // The answer comes long after the read's deadline, whatever the load.
    bench.ownGateway.respond(kBattery, hex("22 01 01"), sim::SimUdsAnswer{hex("62 01 01 07"), 0, 30s});
    auto runner = bench.runner(plan({runnerGroup("BMS50", "1059", "1061", {runnerRule("0101")})}));
    // Only the read after the unit's identity runs out of time: the identity answers come at once,
    // but a busy machine may take longer than the short deadline to deliver them.
    bench.onRecord = [&runner](const Json& record) {
        if (record.value("did", "") == "F154") {
            runner->setReadDeadline(50ms);
        }
    };
    runSync(runner->run(), 30s);
    ASSERT_FALSE(bench.records.empty());
    const Json& last = bench.records.back();
    // The timeout ends with a skip record for the group rather than a read record for the DID.
    EXPECT_EQ(last["status"], "skipped");
    EXPECT_EQ(last["reason"], "optionalReadFailed");
    EXPECT_THAT(jsonText(last["detail"]), HasSubstr("Timeout"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : last.items()) {
        keys.push_back(key);
    }
    EXPECT_THAT(keys, ElementsAre("timestamp", "supplemental", "module", "gateway", "targetAddress", "status", "reason",
                                  "detail"));
    // A failure on the test's own connection closes it, unlike the identity skip in the F100 test,
    // which leaves it open.
    EXPECT_FALSE(bench.own->isActive());
    // The line callback receives one "module: reason" line for the skip.
    EXPECT_THAT(bench.lines, ElementsAre("BMS50: optionalReadFailed"));
}

TEST(MercedesReadoutRunner, discoveryChoosesTheGatewayConnection) {
    struct Case {
        const char* name;
        std::vector<DoipVehicle> discovered;
        std::vector<std::string> expected;
        bool connects;
    };
    // ECU2 declares family BMS40 while the runner was built for BMS50, and it yields no record in
    // any case. In "same endpoint twice", the same IP and port with a VIN that differs only in
    // letter case count as one gateway. In "nothing for this VIN", the matching VIN sits at
    // logical address 0x1011 instead of 0x1010.
    const std::vector<Case> cases{
        {"same endpoint twice",
         {vehicle("169.254.1.9", 13400, kVin), vehicle("169.254.1.9", 13400, "w1k0000000a000001")},
         {"ECU F190 +", "ECU F100 +", "ECU F154 +", "ECU 0101 +"},
         true},
        {"two endpoints",
         {vehicle("169.254.1.9", 13400, kVin), vehicle("169.254.1.10", 13400, kVin)},
         {"ECU skipped ambiguousGateway"},
         false},
        {"nothing for this VIN",
         {vehicle("169.254.1.9", 13400, "W1K0000000A000002"), vehicle("169.254.1.9", 13400, kVin, 0x1011)},
         {"ECU skipped gatewayNotDiscoveredForThisVin"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerBench bench;
        // Unit 0x1A10 sits behind the second simulator, which the factory reaches for any
        // requested address.
        identify(bench.other, 0x1A10);
        bench.other.respond(0x1A10, hex("22 01 01"), hex("62 01 01 01"));
        bench.discovered = c.discovered;
        auto runner = bench.runner(
            plan({runnerGroup("ECU", "1010", "1A10", {runnerRule("0101")}),
                  runnerGroup("ECU2", "1010", "1A10", {runnerRule("0101")}, Json{{"bmsFamily", "BMS40"}})}));
        runSync(runner->run(), 5s);
        EXPECT_EQ(bench.summary(), c.expected);
        // Discovery runs exactly once, even when it leads to a skip and a second group shares the
        // gateway.
        EXPECT_EQ(bench.discoveries, 1);
        ASSERT_EQ(bench.made.size(), c.connects ? 1u : 0u);
        if (c.connects) {
            const auto& options = bench.made[0];
            EXPECT_EQ(options.vehicleIp, "169.254.1.9");
            EXPECT_EQ(options.tcpPort, 13400);
            EXPECT_EQ(options.udpPort, 13400);
            // Connections to discovered gateways use 2-second connect and response timeouts and
            // keep the test's tester address.
            EXPECT_EQ(options.connectTimeout, DoipSeconds(2.0));
            EXPECT_EQ(options.responseTimeout, DoipSeconds(2.0));
            EXPECT_EQ(options.testerAddress, bench.options.testerAddress);
            EXPECT_FALSE(bench.clients[0]->isActive()); // its own connection is closed afterwards
        }
        // The group does not use the own connection, so it is never closed.
        EXPECT_TRUE(bench.own->isActive());
    }
}

TEST(MercedesReadoutRunner, aDiscoveredGatewayOfATlsTestIsReachedOnTheTestsPort) {
    RunnerBench bench;
    // The test connection is TLS on port 3496 while discovery reports port 13400. The runner keeps
    // the test's port and TLS flag, and the factory drops TLS only to reach the plain simulator.
    bench.options.useTls = true;
    bench.options.tcpPort = 3496;
    bench.discovered = {vehicle("169.254.1.9", 13400, kVin)};
    identify(bench.other, 0x1A10);
    bench.other.respond(0x1A10, hex("22 01 01"), hex("62 01 01 01"));
    auto runner = bench.runner(plan({runnerGroup("ECU", "1010", "1A10", {runnerRule("0101")})}));
    runSync(runner->run(), 5s);
    ASSERT_EQ(bench.made.size(), 1u);
    EXPECT_EQ(bench.made[0].vehicleIp, "169.254.1.9");
    EXPECT_EQ(bench.made[0].tcpPort, 3496);
    EXPECT_TRUE(bench.made[0].useTls);
    EXPECT_EQ(bench.summary().back(), "ECU 0101 +");
}

TEST(MercedesReadoutRunner, endpointHintsOnTheDirectLinkUnlessAnotherVehicleAnswers) {
    for (const bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "foreign VIN answers" : "nothing answers");
        RunnerBench bench;
        bench.options.vehicleIp = "169.254.10.2";
        bench.options.sourceIp = "169.254.10.1";
        bench.options.tcpPort = 3496;
        if (foreign) {
            // Any discovered vehicle, even one with another VIN, makes the runner skip the group
            // instead of falling back to the hints.
            bench.discovered = {vehicle("169.254.30.1", 13400, "W1K0000000A000002")};
        }
        identify(bench.other, 0x1A10);
        bench.other.respond(0x1A10, hex("22 01 01"), hex("62 01 01 01"));
        const Json hints = Json::array({Json{{"ip", "169.254.10.1"}}, Json{{"ip", "169.254.20.5"}},
                                        Json{{"ip", "10.0.0.1"}}, Json{{"ip", "169.254.20.5"}}});
        auto runner = bench.runner(
            plan({runnerGroup("ECU", "1010", "1A10", {runnerRule("0101")}, Json{{"endpointHints", hints}})}));
        runSync(runner->run(), 5s);
        if (foreign) {
            EXPECT_THAT(bench.summary(), ElementsAre("ECU skipped gatewayNotDiscoveredForThisVin"));
            EXPECT_TRUE(bench.made.empty());
            continue;
        }
        // A probe record comes first, and the full identity reads still follow, since the probe
        // record asks for VIN confirmation.
        EXPECT_THAT(bench.summary(),
                    ElementsAre("ECU endpointHintProbe", "ECU F190 +", "ECU F100 +", "ECU F154 +", "ECU 0101 +"));
        EXPECT_EQ(dumpCompact(bench.records[0]),
                  R"({"supplemental":true,"module":"ECU","status":"endpointHintProbe","ip":"169.254.20.5",)"
                  R"("gateway":"1010","vinConfirmationRequired":true})");
        ASSERT_EQ(bench.made.size(), 1u);
        EXPECT_EQ(bench.made[0].vehicleIp, "169.254.20.5");
        // A hinted gateway is reached on the test's own TCP port, not on the default DoIP port.
        EXPECT_EQ(bench.made[0].tcpPort, 3496);
    }
}

TEST(MercedesReadoutRunner, aGroupConnectionCarriesThePinPolicyForItsGateway) {
    RunnerBench bench;
    test::TempDir pins;
    // The test connection's policy is bound to the own gateway 0x1059; the runner has to derive a
    // policy for the group's gateway.
    bench.options.vehicleTlsPolicy = std::make_shared<VehicleTlsPolicy>(VehicleTlsStore(pins.path()), kVin, 0x1059);
    bench.discovered = {vehicle("169.254.1.9", 13400, kVin)};
    auto runner = bench.runner(plan({runnerGroup("ECU", "1010", "1A10", {runnerRule("0101")})}));
    runSync(runner->run(), 5s);
    ASSERT_EQ(bench.made.size(), 1u);
    const auto* policy = dynamic_cast<const VehicleTlsPolicy*>(bench.made[0].vehicleTlsPolicy.get());
    ASSERT_NE(policy, nullptr);
    // The derived policy keeps the VIN and pin store and changes only the gateway address, to
    // 0x1010.
    EXPECT_EQ(policy->gatewayAddress(), kOther);
    EXPECT_EQ(policy->vin(), kVin);
    EXPECT_EQ(policy->store().root(), pins.path());
    // The pinned link needs the direct wired network; the loopback stand-in is refused.
    EXPECT_THAT(bench.summary(), ElementsAre("ECU skipped optionalReadFailed"));
}

TEST(MercedesReadoutRunner, groupSkipsByIdentity) {
    struct Case {
        const char* name;
        std::function<void(DoipGatewaySimulator&)> script;
        std::vector<std::string> expected;
    };
    // F190 refused with NRC 0x22, shown as 34, stops identification at once. A foreign VIN also
    // ends it after F190. A changed F100 is only detected after all three identity reads. A
    // simulator that reports gateway 0x1011 is skipped before any read.
    const std::vector<Case> cases{
        {"F190 refused",
         [](DoipGatewaySimulator& g) {
             identify(g, 0x1A10);
             g.respond(0x1A10, hex("22 F1 90"), hex("7F 22 22"));
         },
         {"ECU F190 -34", "ECU skipped ecuVinNotConfirmed"}},
        {"F190 of another vehicle",
         [](DoipGatewaySimulator& g) { identify(g, 0x1A10, "W1K0000000A000002"); },
         {"ECU F190 +", "ECU skipped ecuVinNotConfirmed"}},
        {"no matching variant",
         [](DoipGatewaySimulator& g) {
             identify(g, 0x1A10);
             g.respond(0x1A10, hex("22 F1 00"), hex("62 F1 00 00 90 02 00"));
         },
         {"ECU F190 +", "ECU F100 +", "ECU F154 +", "ECU skipped unmatchedEcuIdentity"}},
        {"routing to another gateway",
         [](DoipGatewaySimulator& g) { g.setGatewayAddress(0x1011); },
         {"ECU skipped routingGatewayMismatch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerBench bench;
        c.script(bench.other);
        bench.other.respond(0x1A10, hex("22 01 01"), hex("62 01 01 01"));
        bench.discovered = {vehicle("169.254.1.9", 13400, kVin)};
        auto runner = bench.runner(plan({runnerGroup("ECU", "1010", "1A10", {runnerRule("0101")})}));
        runSync(runner->run(), 5s);
        EXPECT_EQ(bench.summary(), c.expected);
        // No case may reach the rule read 22 01 01.
        for (const auto& request : RunnerBench::requests(bench.other)) {
            EXPECT_NE(request, hex("22 01 01"));
        }
        if (std::string(c.name) == "F190 refused") {
            EXPECT_EQ(RunnerBench::requests(bench.other).size(), 1u); // F100 and F154 are not read
        }
        // Each case opens exactly one connection to the discovered gateway and leaves it closed,
        // with no active client left behind.
        ASSERT_EQ(bench.clients.size(), 1u);
        EXPECT_FALSE(bench.clients[0]->isActive());
        EXPECT_EQ(runner->activeClient(), nullptr);
    }
}

TEST(MercedesReadoutRunner, aFamilyGroupWithoutAnF100AnswerIsSkippedBeforeThePinIsConfirmed) {
    RunnerBench bench;
    identify(bench.ownGateway, kBattery);
    // F100 is refused with NRC 0x31, shown as 49, so the unit's identity cannot match any variant.
    bench.ownGateway.respond(kBattery, hex("22 F1 00"), hex("7F 22 31"));
    bench.ownGateway.respond(kBattery, hex("22 01 01"), hex("62 01 01 05"));
    auto runner = bench.runner(
        plan({runnerGroup("BMS50", "1059", "1061", {runnerRule("0101")}, Json{{"bmsFamily", "BMS50"}})}));
    int confirmations = 0;
    // As on a pinned connection: a confirmation without the unit's F100 answer fails.
    runner->setVehicleTlsConfirmer([&confirmations](DoipClient&, std::string, QByteArray f100, int) {
        ++confirmations;
        if (f100.isEmpty()) {
            throw DoipException("Vehicle TLS identity not confirmed.");
        }
        return done();
    });
    runSync(runner->run(), 5s);
    EXPECT_THAT(bench.summary(),
                ElementsAre("BMS50 F190 +", "BMS50 F100 -49", "BMS50 F154 +", "BMS50 skipped unmatchedEcuIdentity"));
    // The skip happens before the confirmer is called at all, so its throwing path for an empty
    // F100 is never reached.
    EXPECT_EQ(confirmations, 0);
    EXPECT_TRUE(bench.own->isActive()); // a skip, not a failure: the test's connection stays open
    for (const auto& request : RunnerBench::requests(bench.ownGateway)) {
        EXPECT_NE(request, hex("22 01 01"));
    }
    EXPECT_EQ(runner->activeClient(), nullptr);
}

TEST(MercedesReadoutRunner, planProblemsAndInputsThatEndTheRun) {
    {
        SCOPED_TRACE("short VIN");
        RunnerBench bench;
        // A 16-character VIN ends the run before any record or request.
        auto runner = bench.runner(plan({runnerGroup("BMS50", "1059", "1061", {runnerRule("0101")})}),
                                   "W1K0000000A00000");
        runSync(runner->run(), 5s);
        EXPECT_TRUE(bench.records.empty());
        EXPECT_EQ(RunnerBench::requests(bench.ownGateway).size(), 0u);
    }
    {
        SCOPED_TRACE("non-hex DID in a rule: that group only");
        RunnerBench bench;
        identify(bench.ownGateway, kBattery);
        // The first group's DID 01G1 is not hex and fails when read, but the error stays with that
        // group; the second group still runs.
        auto runner = bench.runner(plan({runnerGroup("BMS50", "1059", "1061", {runnerRule("01G1")}),
                                         runnerGroup("Other", "1059", "1061", {runnerRule("0101")})}));
        bench.ownGateway.respond(kBattery, hex("22 01 01"), hex("62 01 01 05"));
        runSync(runner->run(), 5s);
        const auto summary = bench.summary();
        // Index 3 follows the three identity records of the first group.
        EXPECT_EQ(summary[3], "BMS50 skipped optionalReadFailed");
        // The failure closed the test's connection: the next group needs discovery and finds nothing.
        EXPECT_EQ(summary.back(), "Other skipped gatewayNotDiscoveredForThisVin");
    }
    // A group that cannot be placed refuses the whole plan when it is loaded, before any read.
    Json badPlatforms = runnerGroup("BMS50", "1059", "1061", {runnerRule("0101")});
    // A string where a list is required, as with endpointHints below, is a format error for the
    // whole plan.
    badPlatforms["platforms"] = "EVA2";
    Json badHints = runnerGroup("BMS50", "1059", "1061", {runnerRule("0101")}, Json{{"endpointHints", "169.254.1.1"}});
    struct Refused {
        const char* name;
        Json plan;
        const char* error;
    };
    // Each entry must throw FormatError with a message starting with the given prefix; a bare
    // "FormatException: " prefix checks only the error kind.
    const Refused refused[] = {
        {"blank gateway", plan({runnerGroup("BMS50", " ", "1061", {runnerRule("0101")})}),
         "FormatException: Readout group gateway is missing or blank."},
        {"malformed target", plan({runnerGroup("BMS50", "1059", "10G1", {runnerRule("0101")})}), "FormatException: "},
        {"platforms not a list", plan({badPlatforms}), "FormatException: "},
        {"endpoint hints not a list", plan({badHints}), "FormatException: "},
        {"groups not a list", Json{{"groups", Json::object()}}, "FormatException: "},
        {"not an object", Json::array(), "FormatException: The Mercedes readout plan must be a JSON object."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            (void)MercedesReadoutPlan::fromJson(c.plan);
            // Reached only when fromJson returns normally.
            ADD_FAILURE() << "the plan was accepted";
        } catch (const FormatError& error) {
            EXPECT_THAT(error.what(), ::testing::StartsWith(c.error));
        }
    }
}

TEST(MercedesReadoutRunner, cancellationStopsWithoutASkipRecord) {
    RunnerBench bench;
    identify(bench.ownGateway, kBattery);
    bench.ownGateway.respond(kBattery, hex("22 01 01"), hex("62 01 01 05"));
    auto* cancelled = &bench.cancelled;
    auto* records = &bench.records;
    // Cancel as soon as the first record arrives.
    auto stopping = std::make_shared<MercedesReadoutRunner>(
        MercedesReadoutPlan::fromJson(plan({runnerGroup("BMS50", "1059", "1061", {runnerRule("0101")}),
                                            runnerGroup("Again", "1059", "1061", {runnerRule("0101")})})),
        "EVA2", "BMS50", kVin, bench.own, bench.options, [] { return canned({}); },
        [](const DoipConnectionOptions&) { return std::shared_ptr<DoipClient>(); }, [cancelled] { return *cancelled; },
        [cancelled, records](const Json& record) {
            records->push_back(record);
            *cancelled = true;
        },
        nullptr, nullptr);
    runSync(stopping->run(), 5s);
    // The run stops right after the F190 record: no further reads, no confirmation, and no skip
    // record for either group.
    ASSERT_EQ(bench.records.size(), 1u);
    EXPECT_EQ(bench.records[0]["did"], "F190");
    // Cancellation leaves the test's own connection open and no active client behind.
    EXPECT_TRUE(bench.own->isActive());
    EXPECT_EQ(stopping->activeClient(), nullptr);
}

} // namespace
} // namespace kelvara
