/*
 * Checks how VehicleNetworkPlan::forProfile validates a profile's network section, picks the one
 * qualifying adapter, and turns the result into helper arguments and a JSON record. It also checks
 * WindowsVehicleNetworkPreparation, which runs the helper through an injected RunProcess under
 * /usr/bin/pkexec. checkResult turns the exit code and printed code into a user message with
 * separate details. A busy flag refuses a second preparation while one is pending. The user-facing
 * messages are compared word for word against the constants below.
 */
#include "session/vehicle_network_preparation.h"

#include "core/deferred.h"
#include "core/text.h"
#include "kit/run_sync.h"
#include "kit/thrown_text.h"
#include "protocol/network/network_inventory_exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using test::runSync;
using test::runSyncError;
using test::thrownText;
using ::testing::HasSubstr;

constexpr const char* kGuidA = "{0A1B2C3D-4E5F-5061-8273-8495A6B7C8D9}";
constexpr const char* kGuidB = "{1A1B2C3D-4E5F-5061-8273-8495A6B7C8D9}";

const std::string kIdentify = "Kelvara needs to identify the vehicle adapter before preparing it. Use \u201CHelp "
                              "identify my vehicle cable\u201D, then try again. Keep Wi-Fi connected.";
const std::string kServiceSetup =
    "This vehicle needs a Kelvara service setup before its adapter can be prepared. Contact Kelvara support.";
const std::string kConflicting = "The vehicle profile has conflicting network addresses. Contact Kelvara support.";
const std::string kTaken =
    "Another connection is using the vehicle address. Disconnect other Ethernet adapters and try again.";
const std::string kInUse = "The vehicle address is already in use. Disconnect other Ethernet adapters, close other "
                           "diagnostic applications and try again.";
const std::string kGeneric = "Linux could not prepare the vehicle connection. Send diagnostics to Kelvara support.";

// A wired, "Up" adapter with index 7 and no addresses. A non-empty gateways list marks it as
// carrying other traffic, which disqualifies it.
DiagnosticNetworkInterface preparedAdapter(std::string name, std::optional<std::string> guid,
                                           std::vector<std::string> gateways = {}) {
    DiagnosticNetworkInterface item;
    item.name = std::move(name);
    item.index = 7;
    item.status = "Up";
    item.kind = DiagnosticAdapterKind::wired;
    item.hardwareId = std::move(guid);
    item.gateways = std::move(gateways);
    return item;
}

// Only the network section varies; the profile has no brand and no doip section.
DiagnosticProfile profileWithNetwork(const Json& network) {
    Json json = {
        {"id", "volvo_cma"}, {"models", Json::array({"EX30"})}, {"requests", Json::array({{{"did", "F190"}}})}};
    json["network"] = network;
    return DiagnosticProfile(json);
}

// A null vehicle or mask leaves the key out, so the cases can test missing fields.
Json network(const char* local, const char* vehicle, const char* mask) {
    Json json = Json::object();
    json["localIp"] = local;
    if (vehicle != nullptr) {
        json["vehicleIp"] = vehicle;
    }
    if (mask != nullptr) {
        json["subnetMask"] = mask;
    }
    return json;
}

/// The plan's failure text, or "<no error>" with the chosen prefix checked by the caller.
std::string planError(const Json& networkJson, const std::vector<DiagnosticNetworkInterface>& adapters,
                      const std::optional<std::string>& identified = std::nullopt) {
    return thrownText(
        [&] { (void)VehicleNetworkPlan::forProfile(profileWithNetwork(networkJson), adapters, identified); });
}

TEST(VehicleNetworkPlan, refusesProfilesAndAdaptersByTheDesignedMessages) {
    const std::vector<DiagnosticNetworkInterface> one{preparedAdapter("eth0", kGuidA)};
    struct Case {
        const char* name;
        Json network;
        std::string error;
    };
    const Case cases[] = {
        {"mask of prefix 31", network("169.254.10.1", "169.254.10.2", "255.255.255.254"), kServiceSetup},
        {"mask of prefix 32", network("169.254.10.1", "169.254.10.2", "255.255.255.255"), kServiceSetup},
        {"mask of prefix 0", network("169.254.10.1", "169.254.10.2", "0.0.0.0"), kServiceSetup},
        {"mask with a blank", network("169.254.10.1", "169.254.10.2", "255.255.0.0 "), kServiceSetup},
        {"no mask", network("169.254.10.1", "169.254.10.2", nullptr), kServiceSetup},
        {"public local", network("8.8.8.8", nullptr, "255.255.255.0"), kServiceSetup},
        {"172.32 is public", network("172.32.0.1", nullptr, "255.255.255.0"), kServiceSetup},
        {"local not IPv4", network("169.254.10.x", nullptr, "255.255.0.0"), kServiceSetup},
        {"vehicle not IPv4", network("169.254.10.1", "gateway", "255.255.0.0"), kServiceSetup},
        {"public vehicle", network("10.0.0.1", "8.8.4.4", "255.0.0.0"), kServiceSetup},
        {"local is the network", network("192.168.1.0", nullptr, "255.255.255.0"), kConflicting},
        {"local is the broadcast", network("192.168.1.255", nullptr, "255.255.255.0"), kConflicting},
        {"vehicle in another subnet", network("169.254.10.1", "10.0.0.2", "255.255.0.0"), kConflicting},
        {"vehicle equals local", network("169.254.10.1", "169.254.10.1", "255.255.0.0"), kConflicting},
        {"vehicle is the broadcast", network("169.254.10.1", "169.254.255.255", "255.255.0.0"), kConflicting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planError(c.network, one), c.error);
    }
}

TEST(VehicleNetworkPlan, choosesTheOneQualifyingAdapter) {
    const Json good = network("169.254.10.1", "169.254.10.2", "255.255.0.0");
    auto wifi = preparedAdapter("wlan0", kGuidB, {"192.168.0.1"});
    wifi.kind = DiagnosticAdapterKind::wireless;
    auto office = preparedAdapter("eth1", kGuidB, {"10.1.0.1"});
    auto unplugged = preparedAdapter("eth2", kGuidB);
    unplugged.status = "Down";
    const auto vehicle = preparedAdapter("eth0", kGuidA, {"0.0.0.0"});

    // Only the vehicle adapter qualifies: the others have a gateway, are wireless or are down.
    const auto plan = VehicleNetworkPlan::forProfile(profileWithNetwork(good), {wifi, office, unplugged, vehicle},
                                                     std::nullopt);
    EXPECT_EQ(plan.adapter().name, "eth0");
    EXPECT_EQ(plan.prefix(), 16);
    EXPECT_EQ(plan.mask(), "255.255.0.0");

    // Two qualifying adapters need an identified one. kGuidB then picks eth3, but an identified id
    // that matches no qualifying adapter, or a pool with none qualifying, gives the identify
    // message.
    const auto second = preparedAdapter("eth3", kGuidB);
    EXPECT_EQ(planError(good, {vehicle, second}), kIdentify);
    EXPECT_EQ(VehicleNetworkPlan::forProfile(profileWithNetwork(good), {vehicle, second}, kGuidB).adapter().name,
              "eth3");
    EXPECT_EQ(planError(good, {vehicle}, std::string(kGuidB)), kIdentify);
    EXPECT_EQ(planError(good, {office}), kIdentify);

    // A hardware id without braces fails like a missing one, with the inventory's own exception
    // text.
    EXPECT_EQ(planError(good, {preparedAdapter("eth0", "0A1B2C3D-4E5F-5061-8273-8495A6B7C8D9")}),
              NetworkInventoryException("The adapter device identity is missing").what());
    EXPECT_EQ(planError(good, {preparedAdapter("eth0", std::nullopt)}),
              NetworkInventoryException("The adapter device identity is missing").what());

    // Another adapter of any kind or state already holding the local address.
    auto holder = unplugged;
    holder.addresses = {"169.254.10.1"};
    EXPECT_EQ(planError(good, {vehicle, holder}), kTaken);
}

TEST(VehicleNetworkPlan, givesTheHostItsCommandLineAndTheLogItsRecord) {
    const auto given = VehicleNetworkPlan::forProfile(
        profileWithNetwork(network("192.168.1.10", "192.168.1.20", "255.255.255.0")), {preparedAdapter("eth0", kGuidA)},
        std::nullopt);
    // The arguments are the helper flag, the adapter id, the local address, the prefix and the
    // vehicle address.
    EXPECT_EQ(given.helperArguments(),
              (std::vector<std::string>{"--prepare-vehicle-network", kGuidA, "192.168.1.10", "24", "192.168.1.20"}));

    // A blank vehicleIp counts as none, so the plan ends its argument list with "discover" and the
    // record has vehicle_ip null and discovery_required true.
    const auto discover = VehicleNetworkPlan::forProfile(
        profileWithNetwork(network("169.254.10.1", " ", "255.255.0.0")), {preparedAdapter("eth0", kGuidA)},
        std::nullopt);
    EXPECT_EQ(discover.helperArguments().back(), "discover");
    EXPECT_FALSE(discover.vehicleIp());
    Json expected = Json::object();
    expected["adapter"] = preparedAdapter("eth0", kGuidA).toJson();
    expected["local_ip"] = "169.254.10.1";
    expected["prefix"] = 16;
    expected["vehicle_ip"] = nullptr;
    expected["discovery_required"] = true;
    expected["temporary"] = true;
    EXPECT_EQ(dumpCompact(discover.toJson()), dumpCompact(expected));
}

// Builds the plan directly, without forProfile's checks, for the preparation tests below.
VehicleNetworkPlan samplePlan() {
    return VehicleNetworkPlan(preparedAdapter("eth0", kGuidA), "169.254.10.1", std::string("169.254.10.2"), 16);
}

TEST(VehicleNetworkPreparation, runsTheHostThroughPkexecWithAnArgumentList) {
    std::string program;
    std::vector<std::string> arguments;
    WindowsVehicleNetworkPreparation preparation(
        [&](std::string p, std::vector<std::string> a) -> QCoro::Task<ProcessResult> {
            program = std::move(p);
            arguments = std::move(a);
            ProcessResult result;
            result.standardOutput = "0\n";
            co_return result;
        },
        "/opt/kelvara's tools/kelvara_desktop");
    // The path with an apostrophe and a space arrives as one list element after
    // --disable-internal-agent, unquoted, so no shell parsing is involved.
    runSync(preparation.prepare(samplePlan()));
    EXPECT_EQ(program, "/usr/bin/pkexec");
    EXPECT_EQ(arguments,
              (std::vector<std::string>{"--disable-internal-agent", "/opt/kelvara's tools/kelvara_desktop",
                                        "--prepare-vehicle-network", kGuidA, "169.254.10.1", "16", "169.254.10.2"}));
    EXPECT_FALSE(preparation.busy());

    // A relative helper path is refused with "not absolute", and busy is cleared even on that
    // failure.
    WindowsVehicleNetworkPreparation relative(
        [](std::string, std::vector<std::string>) -> QCoro::Task<ProcessResult> { co_return ProcessResult(); },
        "kelvara_desktop");
    EXPECT_THAT(runSyncError(relative.prepare(samplePlan())), HasSubstr("not absolute"));
    EXPECT_FALSE(relative.busy());
}

TEST(VehicleNetworkPreparation, turnsTheReportedCodeIntoTheUsersMessage) {
    const std::string refused = "Error executing command as another user: Not authorized\n";
    struct Case {
        int exit;
        const char* output;
        std::string error;   // standard error
        std::string message; // empty: success
        const char* reported;
    };
    // Success needs exit 0 and output "0" after trimming; exit 1 with output "0" is still generic.
    // The reported code is the number printed on standard output, or "null" when the output is
    // empty, not plain decimal ("0x0") or too large. Exit 126 with the refusal text reports "1223"
    // and gives the cancel message. Codes 64 and 66 share one message.
    const Case cases[] = {
        {0, "0\n", "", "", ""},
        {0, "  0  ", "", "", ""},
        {61, "61\n", "", "The vehicle adapter was disconnected. Reconnect it and try again.", "61"},
        {62, "62\n", "",
         "Kelvara could not confirm the physical vehicle adapter. Use \u201CHelp identify my vehicle cable\u201D and "
         "try again.",
         "62"},
        {63, "63\n", "",
         "This Ethernet connection is used for Internet access. Connect the separate vehicle adapter and use the "
         "cable guide.",
         "63"},
        {64, "64\n", "", kInUse, "64"},
        {66, "66\n", "", kInUse, "66"},
        {67, "67\n", "", "Linux could not finish checking the vehicle address. Keep the cable connected and try again.",
         "67"},
        {68, "68\n", "",
         "Linux could not route the vehicle connection through this adapter. Disconnect other Ethernet cables and "
         "try again. Keep Wi-Fi connected.",
         "68"},
        // pkexec's own results: the prompt was dismissed or refused, or pkexec itself failed.
        {126, "", refused, "Linux approval was canceled. Approve the preparation prompt when you are ready to test.",
         "1223"},
        {127, "", "No authentication agent found.\n", kGeneric, "null"},
        {1, "", "boom", kGeneric, "null"},
        {60, "60\n", "", kGeneric, "60"},
        {255, "1005\n", "", kGeneric, "1005"},
        {1, "0\n", "", kGeneric, "0"},
        {0, "", "", kGeneric, "null"},
        {0, "0x0", "", kGeneric, "null"},
        {0, "99999999999999999999", "", kGeneric, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.exit) + " / " + c.output);
        const ProcessResult result{c.exit, c.output, c.error};
        if (c.message.empty()) {
            EXPECT_NO_THROW(WindowsVehicleNetworkPreparation::checkResult(result));
            continue;
        }
        // Details take the form "Helper result: <code>; exit: <n>; <stderr>". what() joins the
        // message and details with a space and trims the result, so empty stderr leaves "exit:
        // 64;" without the trailing blank.
        const std::string details = std::string("Helper result: ") + c.reported + "; exit: " + std::to_string(c.exit) +
                                    "; " + c.error;
        try {
            WindowsVehicleNetworkPreparation::checkResult(result);
            ADD_FAILURE() << "no failure";
        } catch (const VehicleNetworkPreparationException& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.details(), details);
            EXPECT_EQ(std::string(e.what()), trimmed(c.message + " " + details));
        }
    }
}

TEST(VehicleNetworkPreparation, refusesASecondPreparationWhileOneRuns) {
    Deferred<ProcessResult> host;
    int runs = 0;
    auto preparation = std::make_unique<WindowsVehicleNetworkPreparation>(
        [&](std::string, std::vector<std::string>) -> QCoro::Task<ProcessResult> {
            ++runs;
            // The first preparation stays suspended here until the test resolves host, which keeps
            // it in progress.
            co_return co_await host;
        },
        "/usr/bin/kelvara_desktop");
    auto first = preparation->prepare(samplePlan());
    EXPECT_TRUE(preparation->busy());
    // The second preparation fails with empty details, and runs stays 1, so the helper was never
    // started a second time.
    try {
        runSync(preparation->prepare(samplePlan()));
        ADD_FAILURE() << "no failure";
    } catch (const VehicleNetworkPreparationException& e) {
        EXPECT_EQ(e.message(), "Connection preparation is already in progress. Finish the Linux approval prompt.");
        EXPECT_EQ(e.details(), "");
    }
    EXPECT_EQ(runs, 1);
    host.resolve(ProcessResult{64, "64\n", ""});
    EXPECT_EQ(runSyncError(std::move(first)), kInUse + " Helper result: 64; exit: 64;");
    EXPECT_FALSE(preparation->busy());

    // A preparation outlives the object that started it.
    Deferred<ProcessResult> late;
    WindowsVehicleNetworkPreparation::RunProcess waitLate =
        [&](std::string, std::vector<std::string>) -> QCoro::Task<ProcessResult> { co_return co_await late; };
    preparation = std::make_unique<WindowsVehicleNetworkPreparation>(waitLate, "/usr/bin/kelvara_desktop");
    auto orphan = preparation->prepare(samplePlan());
    preparation.reset();
    late.resolve(ProcessResult{0, "0", ""});
    EXPECT_NO_THROW(runSync(std::move(orphan)));
}

} // namespace
} // namespace kelvara
