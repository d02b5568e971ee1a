/*
 * Tests the helpers that turn the rapid-test page's fields and a DiagnosticProfile into a
 * connection attempt. They cover parsing OEM activation bytes, filling the fields from a profile,
 * choosing the source address among wired adapters, and the ordered checks run before a reading.
 * They also cover building the attempt's profile, options and vehicle, and the discovery helpers
 * that pick broadcast targets, the port and which reply to use. profileWith and wired build
 * minimal inputs; each test sets up a RapidTestPageFields or page state and inspects what a helper
 * wrote, returned or threw.
 */
#include "app/attempt_settings.h"
#include "kit/thrown_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixed identity and one request; only the doip and network objects change between tests, with the
// network object empty by default.
DiagnosticProfile profileWith(Json doip, Json network = Json::object()) {
    return DiagnosticProfile(Json{{"id", "p"},
                                  {"brand", "Volvo"},
                                  {"models", {"EX40"}},
                                  {"doip", std::move(doip)},
                                  {"network", std::move(network)},
                                  {"requests", {{{"did", "F190"}}}}});
}

// An adapter that is Up with one address, whose mask is keyed by that same address.
DiagnosticNetworkInterface wired(std::string name, std::string address, std::string mask) {
    DiagnosticNetworkInterface adapter;
    adapter.name = std::move(name);
    adapter.kind = DiagnosticAdapterKind::wired;
    adapter.status = "Up";
    adapter.addresses = {address};
    adapter.subnetMasks = {{address, mask}};
    adapter.macAddress = "00163E" + std::to_string(adapter.name.size()) + "A1B2C";
    return adapter;
}

TEST(AttemptSettings, oemBytesAreEmptyOrExactlyFourHexadecimalBytes) {
    struct Case {
        const char* text;
        std::vector<int> bytes;
        const char* error;
    };
    // Any whitespace separates bytes, a 0x prefix and either letter case are accepted, and blank
    // text gives no bytes. Any count other than four is refused, and each value must fit one byte,
    // so 1FF fails with the range message.
    const Case cases[] = {
        {"", {}, nullptr},
        {"   ", {}, nullptr},
        {"01 02 ab CD", {1, 2, 0xAB, 0xCD}, nullptr},
        {" 0x01\t02  03\n04 ", {1, 2, 3, 4}, nullptr},
        {"01 02 03", {}, "FormatException: OEM activation data must be exactly four bytes, or empty."},
        {"01 02 03 04 05", {}, "exactly four bytes"},
        {"01 02 03 1FF", {}, "FormatException: Hexadecimal value is outside its permitted range: 1FF"},
        {"01 02 03 zz", {}, "FormatException"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error) {
            // thrownText returns the exception's text; HasSubstr lets shorter cases name only the
            // part they care about.
            EXPECT_THAT(test::thrownText([&] { (void)parseOemBytes(c.text); }), HasSubstr(c.error));
        } else {
            EXPECT_EQ(parseOemBytes(c.text), c.bytes);
        }
    }
}

TEST(AttemptSettings, theProfileFillsTheConnectionSettings) {
    RapidTestPageFields fields;
    bool tls = false;
    // Numbers in the profile become text: the OEM array 1, 2, 171, 205 turns into lower-case hex
    // pairs, while the target address 4185 stays as its decimal digits.
    loadConnectionSettings(profileWith(Json{{"testerAddress", "0E80"},
                                            {"targetAddress", 4185},
                                            {"activationOemBytes", {1, 2, 171, 205}},
                                            {"tls", true}},
                                       Json{{"vehicleIp", "169.254.1.2"}, {"localIp", "169.254.1.1"}}),
                           fields, tls);
    EXPECT_EQ(fields.oemBytes, "01 02 ab cd");
    EXPECT_EQ(fields.testerAddress, "0E80");
    EXPECT_EQ(fields.targetAddress, "4185");
    EXPECT_EQ(fields.vehicleIp, "169.254.1.2");
    EXPECT_EQ(fields.sourceIp, "169.254.1.1");
    // Settings the profile leaves out get the defaults 13400, 2, 00 and 20.
    EXPECT_EQ(fields.tcpPort, "13400");
    EXPECT_EQ(fields.protocolVersion, "2");
    EXPECT_EQ(fields.activationType, "00");
    EXPECT_EQ(fields.responseTimeout, "20");
    EXPECT_TRUE(tls);

    // A second load rewrites every field: an OEM string is kept as written, the port is taken
    // over, and the tester address and TLS fall back because this profile lacks them.
    loadConnectionSettings(profileWith(Json{{"activationOemBytes", "DEADBEEF"}, {"tcpPort", 6801}}), fields, tls);
    EXPECT_EQ(fields.oemBytes, "DEADBEEF");
    EXPECT_EQ(fields.tcpPort, "6801");
    EXPECT_EQ(fields.testerAddress, "");
    EXPECT_FALSE(tls);
}

TEST(AttemptSettings, theSourceAddressIsKeptOnlyWhileACandidateHasIt) {
    const auto profile = profileWith(Json::object(), Json{{"localIp", "169.254.0.10"}, {"subnetMask", "255.255.0.0"}});
    RapidTestPageFields fields;
    fields.sourceIp = "169.254.7.1";
    // The chosen source is kept while a candidate adapter has it; the profile's localIp is on no
    // adapter here and is never picked.
    selectConnection({wired("eth0", "169.254.7.1", "255.255.255.0")}, profile, fields);
    EXPECT_EQ(fields.sourceIp, "169.254.7.1");
    // With one candidate that lacks the current source, that candidate's address replaces it.
    selectConnection({wired("eth1", "169.254.9.1", "255.255.255.0")}, profile, fields);
    EXPECT_EQ(fields.sourceIp, "169.254.9.1") << "the only candidate";
    selectConnection({wired("eth0", "169.254.7.1", "255.255.255.0"), wired("eth1", "169.254.9.1", "255.255.255.0")},
                     profile, fields);
    EXPECT_EQ(fields.sourceIp, "169.254.9.1") << "still a candidate";
    // A source that no candidate carries, with two candidates, cannot be settled, so the field is
    // emptied.
    fields.sourceIp = "10.0.0.1";
    selectConnection({wired("eth0", "169.254.7.1", "255.255.255.0"), wired("eth1", "169.254.9.1", "255.255.255.0")},
                     profile, fields);
    EXPECT_EQ(fields.sourceIp, "") << "two candidates and none chosen";
}

TEST(AttemptSettings, theFourChecksBeforeAReadingInTheirOrder) {
    const std::vector<DiagnosticNetworkInterface> adapters{wired("eth0", "169.254.7.1", "255.255.255.0")};
    // Every field here passes; the spaces around the addresses show that the checks trim them.
    RapidTestPageFields good;
    good.testerAddress = "0E80";
    good.targetAddress = "1A01";
    good.vehicleIp = " 169.254.7.2 ";
    good.sourceIp = "169.254.7.1 ";
    const auto profile = profileWith(Json::object());
    struct Case {
        const char* name;
        bool withProfile;
        std::function<void(RapidTestPageFields&)> change;
        const char* error;
    };
    // Several cases also break a later check, proving the earlier one is reported first: no
    // profile beats a blank tester address, a blank target beats a missing vehicle IP, and a host
    // name beats a cleared source.
    const Case cases[] = {
        {"no profile", false, [](RapidTestPageFields& f) { f.testerAddress.clear(); },
         "Bad state: Select or import a diagnostic profile."},
        {"blank target", true,
         [](RapidTestPageFields& f) {
             f.targetAddress = " ";
             f.vehicleIp.clear();
         },
         "FormatException: This profile requires an observed tester and BMS address. Enter them under Connection "
         "settings; candidate settings are listed there for review."},
        {"tester not hexadecimal", true, [](RapidTestPageFields& f) { f.testerAddress = "0EXX"; },
         "FormatException: Expected a hexadecimal value: 0EXX"},
        {"no vehicle address", true,
         [](RapidTestPageFields& f) {
             f.vehicleIp = "vehicle.local";
             f.sourceIp.clear();
         },
         "FormatException: Find the vehicle or enter its IPv4 address."},
        {"source no longer assigned", true, [](RapidTestPageFields& f) { f.sourceIp = "169.254.7.9"; },
         "FormatException: The vehicle address is no longer assigned to the Ethernet adapter. Keep the cable "
         "connected and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a copy of good, so no case affects another.
        RapidTestPageFields fields = good;
        c.change(fields);
        const std::optional<DiagnosticProfile> chosen = c.withProfile ? std::optional(profile) : std::nullopt;
        EXPECT_THAT(test::thrownText([&] { checkAttemptSettings(chosen, fields, adapters); }), HasSubstr(c.error));
    }
    EXPECT_NO_THROW(checkAttemptSettings(profile, good, adapters));
}

TEST(AttemptSettings, theAttemptSeesAProfileAndOptionsWithTheFieldsWrittenIn) {
    RapidTestPageFields fields;
    fields.vehicleIp = " 169.254.7.2";
    fields.sourceIp = "169.254.7.1 ";
    fields.testerAddress = " 0E80 ";
    fields.targetAddress = "1A01";
    fields.tcpPort = "6801";
    fields.protocolVersion = "3";
    fields.activationType = "E0";
    fields.oemBytes = "01 02 03 04";
    fields.responseTimeout = "7";
    const auto stored = profileWith(Json{{"gatewayAddress", "1001"}}, Json{{"subnetMask", "255.255.0.0"}});
    const auto attempt = profileWithSettings(stored, fields, true);
    // The fields are trimmed and merged into a copy of the stored profile: existing keys such as
    // subnetMask and gatewayAddress stay, numeric fields become numbers, and the OEM bytes stay
    // text.
    EXPECT_EQ(attempt.network(),
              (Json{{"subnetMask", "255.255.0.0"}, {"vehicleIp", "169.254.7.2"}, {"localIp", "169.254.7.1"}}));
    EXPECT_EQ(attempt.doip(), (Json{{"gatewayAddress", "1001"},
                                    {"testerAddress", "0E80"},
                                    {"targetAddress", "1A01"},
                                    {"activationType", "E0"},
                                    {"activationOemBytes", "01 02 03 04"},
                                    {"tcpPort", 6801},
                                    {"protocolVersion", 3},
                                    {"responseTimeoutSeconds", 7},
                                    {"tls", true}}));
    EXPECT_EQ(stored.doip(), (Json{{"gatewayAddress", "1001"}})) << "the stored profile stays as it was";

    // Options parse addresses as hexadecimal, so 0E80 gives 0x0E80; the UDP port stays 13400
    // whatever TCP port is typed, and the connect timeout is 5 s.
    const auto options = attemptConnectionOptions(fields, false);
    EXPECT_EQ(options.vehicleIp, "169.254.7.2");
    EXPECT_EQ(options.sourceIp, "169.254.7.1");
    EXPECT_EQ(options.testerAddress, 0x0E80);
    EXPECT_EQ(options.tcpPort, 6801);
    EXPECT_EQ(options.udpPort, 13400);
    EXPECT_EQ(options.protocolVersion, 3);
    EXPECT_EQ(options.activationType, 0xE0);
    EXPECT_THAT(options.activationOemBytes, ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(options.connectTimeout, DoipSeconds(5.0));
    EXPECT_EQ(options.responseTimeout, DoipSeconds(7.0));
    // A security context exists only when TLS is asked for, while worker TLS is allowed either
    // way.
    EXPECT_FALSE(options.securityContext);
    EXPECT_TRUE(options.allowWorkerTls);
    EXPECT_TRUE(attemptConnectionOptions(fields, true).securityContext) << "an empty context with TLS";
    // A blank activation type reads as zero rather than failing.
    fields.activationType = " ";
    EXPECT_EQ(attemptConnectionOptions(fields, false).activationType, 0);
}

TEST(AttemptSettings, theVehicleOfTheAttemptMergesVariantLookupAndTypedCapacities) {
    RapidTestPageState page;
    page.brand = "Volvo";
    page.model = "EX40";
    page.modelYear = 2025;
    page.fields.vin = "YV1XZK9V0P2012345";
    page.fields.registration = "ABC123";
    // The typed gross capacity uses a decimal comma and becomes 82.5 under its attribute name; the
    // range is not a number and is left out of the attributes.
    page.fields.grossCapacity = "82,5";
    page.fields.range = "not a number";
    // Without a chosen variant, the lookup record gives the label, the catalogue id and the
    // attributes.
    page.lookupRecord = Json{
        {"model", "EX40 Twin"}, {"catalogue_variant_id", "volvo/ex40/2025/twin"}, {"attributes", {{"Colour", "Blue"}}}};
    auto vehicle = attemptVehicle(page);
    EXPECT_EQ(vehicle.variantLabel, "EX40 Twin");
    EXPECT_EQ(vehicle.catalogueVariantId, "volvo/ex40/2025/twin");
    EXPECT_EQ(vehicle.attributes, (Json{{"Colour", "Blue"}, {"Electric: Battery Capacity, Gross", {{"value", 82.5}}}}));
    EXPECT_EQ(vehicle.lookupData, page.lookupRecord);

    VehicleVariant variant;
    variant.brand = "Volvo";
    variant.model = "EX40";
    variant.key = "2025-";
    variant.data = Json{
        {"id", "v1"}, {"label", "Twin Motor"}, {"source", {{"url", "x"}}}, {"attributes", {{"Seats", 5}}}};
    // A chosen variant takes over the label, id and source, while its attributes are merged with
    // the lookup's, so Seats and Colour both remain.
    page.variant = variant;
    vehicle = attemptVehicle(page);
    EXPECT_EQ(vehicle.variantLabel, "Twin Motor");
    EXPECT_EQ(vehicle.catalogueVariantId, "v1");
    EXPECT_EQ(vehicle.catalogueSource, (Json{{"url", "x"}}));
    EXPECT_EQ(vehicle.attributes["Seats"], 5);
    EXPECT_EQ(vehicle.attributes["Colour"], "Blue");
}

TEST(AttemptSettings, discoveryTargetsAndTheChoiceOfReply) {
    auto eth0 = wired("eth0", "169.254.7.1", "255.255.255.0");
    auto eth1 = wired("eth1", "169.254.7.1", "255.255.0.0");
    EXPECT_THAT(discoveryTargets({eth0, eth1, eth0}, " 169.254.7.1 "),
                ElementsAre("255.255.255.255", "169.254.7.255", "169.254.255.255"));
    // A source on no adapter leaves only the limited broadcast.
    EXPECT_THAT(discoveryTargets({eth0}, "10.0.0.1"), ElementsAre("255.255.255.255"));
    EXPECT_EQ(discoveryPort(profileWith(Json{{"udpPort", 13401}})), 13401);
    // Only a numeric udpPort counts; the string form falls back to 13400.
    EXPECT_EQ(discoveryPort(profileWith(Json{{"udpPort", "13401"}})), 13400);

    const auto reply = [](std::string vin) {
        DoipVehicle vehicle;
        vehicle.vin = std::move(vin);
        return vehicle;
    };
    constexpr const char* kVin = "YV1XZK9V0P2012345";
    constexpr const char* kOther = "YV1XZK9V0RA000002";
    // A reply whose VIN equals the typed one after trimming and ignoring case is chosen by its
    // index; a lone reply is chosen even when its VIN differs.
    EXPECT_EQ(automaticReplyChoice({reply(kOther), reply(kVin)}, " yv1xzk9v0p2012345 "), 1u) << "VIN match";
    EXPECT_EQ(automaticReplyChoice({reply(kOther)}, kVin), 0u) << "the single reply";
    // Several replies and no typed VIN leave the choice to the user, and a blank reply VIN does
    // not match a blank typed one.
    EXPECT_EQ(automaticReplyChoice({reply(kOther), reply(kVin)}, ""), std::nullopt) << "the user chooses";
    EXPECT_EQ(automaticReplyChoice({reply(""), reply(kVin)}, ""), std::nullopt) << "a blank VIN names nothing";

    // The check fails only when both VINs are present and differ beyond letter case.
    EXPECT_EQ(test::thrownText([&] { checkChosenVin(kVin, kOther); }),
              "Bad state: The connected VIN does not match the selected VIN.");
    EXPECT_NO_THROW(checkChosenVin("", kOther));
    EXPECT_NO_THROW(checkChosenVin(kVin, ""));
    EXPECT_NO_THROW(checkChosenVin(kVin, "yv1xzk9v0p2012345"));
}

} // namespace
} // namespace kelvara
