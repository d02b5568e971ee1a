#include "brands/mercedes/mercedes_decoder.h"

#include "core/error.h"
#include "mercedes_decoder_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using test::bytes;
using test::mercedesProfile;
using test::sourceField;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kPhysical =
    "Physical decoding uses a selected source family; actual ECU variant and byte order need field confirmation.";
constexpr const char* kSelector = "BMS50 battery type selector is absent or outside the saved EB41x/EB43x/EB5xx "
                                  "values; preserve raw bytes without fixed-prefix decoding.";
constexpr const char* kVinWarning = "VIN must contain exactly 17 valid ASCII VIN characters.";

Json bms40Definitions() {
    return Json::array({
        sourceField("010C", "Vehicle_Odometer", 3, 24, 0, 0.1),
        sourceField("012F", "High_Voltage_Value", 3, 16, 0, 0.1),
        sourceField("0203", "Battery_Current", 3, 16, -3276.8, 0.1),
        sourceField("0206", "SOC", 3, 8, 0, 0.5),
        sourceField("0206", "SOC_Quality_Factor", 4, 8, 0, 1),
        sourceField("0201", "Maximum_Temperature_Battery", 3, 8, -50, 1),
        sourceField("0201", "Minimum_Temperature_Battery", 4, 8, -50, 1),
        sourceField("0201", "Averaged_Temperature_Battery", 5, 8, -50, 1),
        sourceField("0207", "Maximum_Cell_Voltage", 3, 16, 0, 1, 1000),
        sourceField("0207", "Minimum_Cell_Voltage", 5, 16, 0, 1, 1000),
        sourceField("0207", "Average_Cellvoltage", 7, 16, 0, 1, 1000),
        sourceField("0303", "Label_Capacity", 3, 32, 0, 1),
    });
}

Json bms40() {
    return mercedesProfile("BMS40", bms40Definitions());
}

Json bms50() {
    return mercedesProfile("BMS50", {sourceField("0203", "Current_Total", 4, 16, -3276.8, 0.1),
                                     sourceField("0206", "Battery_SOC", 4, 8, 0, 0.5)});
}

std::vector<std::string> warnings(const MercedesDecodeResult& result) {
    return result.warnings;
}

TEST(MercedesDecoderInput, didTextAndFamilyGateEverything) {
    struct Case {
        const char* name;
        Json profile;
        const char* did;
        QByteArray data;
        const char* warning;
    };
    const Json otherFamily = mercedesProfile("BMS30", bms40Definitions());
    const Json noDecoder = Json{{"id", "x"}, {"decoder", "BMS40"}};
    const Case cases[] = {
        {"three hex digits", bms40(), "10C", bytes("000001"), "Invalid DID or non-byte input."},
        {"letter beyond F", bms40(), "01G0", bytes("000001"), "Invalid DID or non-byte input."},
        {"prefix only", bms40(), "0x", bytes(""), "Invalid DID or non-byte input."},
        {"other family", otherFamily, "F190", QByteArray("WDD1234567A123456"), "Unsupported Mercedes source family."},
        {"decoder not an object", noDecoder, "012F", bytes("3A98"), "Unsupported Mercedes source family."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MercedesDecodeResult result = MercedesDecoder::inspectDid(c.profile, c.did, c.data);
        EXPECT_TRUE(result.fields.empty());
        EXPECT_TRUE(result.fieldEvidence.empty());
        EXPECT_THAT(warnings(result), ElementsAre(c.warning));
        ASSERT_EQ(result.observations.size(), 3u);
        EXPECT_EQ(result.observations["raw"], MercedesDecoder::hex(c.data));
        EXPECT_EQ(result.observations["sourceStatus"], "databaseDerivedNotVehicleValidated");
    }
}

TEST(MercedesDecoderInput, lowerCaseDidWithPrefixIsTheSameDid) {
    const auto plain = MercedesDecoder::inspectDid(bms40(), "010C", bytes("0186A0"));
    const auto prefixed = MercedesDecoder::inspectDid(bms40(), "0x010c", bytes("0186A0"));
    EXPECT_EQ(prefixed.toJson(), plain.toJson());
    EXPECT_EQ(prefixed.observations["did"], "010C");
    EXPECT_DOUBLE_EQ(plain.fields["Mileage"].get<double>(), 10000.0);
    EXPECT_EQ(MercedesDecoder::hex(bytes("62F190")), "62 F1 90");
    EXPECT_EQ(MercedesDecoder::hex(bytes("")), "");
}

TEST(MercedesDecoderIdentity, vinAndIdentityDids) {
    struct Case {
        const char* name;
        const char* did;
        QByteArray data;
        Json fields;
        std::vector<std::string> warnings;
        Json observations; // expected members besides did, raw and sourceStatus
    };
    const Case cases[] = {
        {"valid VIN", "F190", QByteArray("WDD1770121N123456"), {{"vin", "WDD1770121N123456"}}, {}, Json::object()},
        {"16 bytes", "F190", QByteArray("WDD1770121N12345"), Json::object(), {kVinWarning}, Json::object()},
        {"letter I", "F190", QByteArray("WDD1770121I123456"), Json::object(), {kVinWarning}, Json::object()},
        {"letter O", "F190", QByteArray("WDD1770121O123456"), Json::object(), {kVinWarning}, Json::object()},
        {"letter Q", "F190", QByteArray("WDD1770121Q123456"), Json::object(), {kVinWarning}, Json::object()},
        {"lower case", "F190", QByteArray("wdd1770121n123456"), Json::object(), {kVinWarning}, Json::object()},
        {"F100 three bytes", "F100", bytes("0A1B2C"), Json::object(), {}, {{"identityRaw", "0A 1B 2C"}}},
        {"F100 four bytes",
         "F100",
         bytes("031B2C85"),
         Json::object(),
         {"F100 identity is captured, but no live F100-to-SMR-variant binding is inferred."},
         {{"identityRaw", "03 1B 2C 85"},
          {"identificationHex", "03 1B 2C"},
          {"softwareMode", 1},
          {"activeDiagnosticVariant", 0x1B},
          {"activeDiagnosticVersion", 0x2C},
          {"activeDiagnosticSession", 0x05}}},
        {"F111 printable",
         "F111",
         QByteArray("A2C1234567"),
         Json::object(),
         {},
         {{"identityRaw", "41 32 43 31 32 33 34 35 36 37"}, {"asciiIdentifier", "A2C1234567"}}},
        {"0210 with a control byte",
         "0210",
         QByteArray("A2C123456\n"),
         Json::object(),
         {},
         {{"identityRaw", "41 32 43 31 32 33 34 35 36 0A"}}},
        {"F111 nine bytes",
         "F111",
         QByteArray("A2C123456"),
         Json::object(),
         {},
         {{"identityRaw", "41 32 43 31 32 33 34 35 36"}}},
        {"F121 raw only", "F121", bytes("FFEE"), Json::object(), {}, {{"identityRaw", "FF EE"}}},
    };
    for (const Json& profile : {bms40(), bms50(), mercedesProfile("BMS40", {}, {{"rawCoreReads", true}})}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const MercedesDecodeResult result = MercedesDecoder::inspectDid(profile, c.did, c.data);
            EXPECT_EQ(result.fields, c.fields);
            EXPECT_EQ(result.warnings, c.warnings);
            Json extra = result.observations;
            for (const char* key : {"did", "raw", "sourceStatus"}) {
                extra.erase(key);
            }
            EXPECT_EQ(extra, c.observations);
        }
    }
}

TEST(MercedesDecoderIdentity, rawCoreReadsLeaveOnlyTheRouteMarker) {
    const Json profile = mercedesProfile("BMS40", bms40Definitions(), {{"rawCoreReads", true}});
    const auto result = MercedesDecoder::inspectDid(profile, "0203", bytes("8000"));
    EXPECT_TRUE(result.fields.empty());
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_TRUE(result.fieldEvidence.empty());
    EXPECT_EQ(result.observations, (Json{{"did", "0203"},
                                         {"raw", "80 00"},
                                         {"sourceStatus", "databaseDerivedNotVehicleValidated"},
                                         {"decodingRoute", "identityMatchedInstalledSourceReadoutPlan"}}));
}

TEST(MercedesDecoderFields, publishesWithinInclusiveSanityRanges) {
    struct Case {
        const char* name;
        Json profile;
        const char* did;
        QByteArray data;
        Json fields;
        std::vector<std::string> warnings; // after the physical-decoding warning
    };
    const Case cases[] = {
        {"voltage 1500.0", bms40(), "012F", bytes("3A98"), {{"Voltage", 1500.0}}, {}},
        {"voltage 1500.1",
         bms40(),
         "012F",
         bytes("3A99"),
         Json::object(),
         {"Voltage outside the requested physical sanity range."}},
        {"state of charge 0.0", bms40(), "0206", bytes("0064"), {{"Battery SoC", 0.0}}, {}},
        {"state of charge 100.5",
         bms40(),
         "0206",
         bytes("C964"),
         Json::object(),
         {"Battery SoC outside the requested physical sanity range."}},
        {"odometer at the top of its range", bms40(), "010C", bytes("FFFFFF"), {{"Mileage", 1677721.5}}, {}},
        {"BMS40 current without selector", bms40(), "0203", bytes("8000"), {{"Current", 0.0}}, {}},
        {"BMS50 current after selector 2", bms50(), "0203", bytes("028000"), {{"Current", 0.0}}, {}},
        {"BMS50 current, selector 0", bms50(), "0203", bytes("008000"), Json::object(), {kSelector}},
        {"BMS50 current, selector 4", bms50(), "0203", bytes("048000"), Json::object(), {kSelector}},
        {"BMS50 current, no data", bms50(), "0203", bytes(""), Json::object(), {kSelector}},
        {"field beyond the data",
         bms40(),
         "012F",
         bytes("3A"),
         Json::object(),
         {"High_Voltage_Value has an incomplete or unsupported field layout."}},
        {"temperatures ordered",
         bms40(),
         "0201",
         bytes("5A3C46"),
         {{"Min Temperature", 10.0}, {"Avg Temperature", 20.0}, {"Max Temperature", 40.0}},
         {}},
        {"temperature minimum -41",
         bms40(),
         "0201",
         bytes("5A0946"),
         Json::object(),
         {"Temperature summary missing, unavailable, outside range or unordered."}},
        {"temperature average above maximum",
         bms40(),
         "0201",
         bytes("5A3C5B"),
         Json::object(),
         {"Temperature summary missing, unavailable, outside range or unordered."}},
        {"cell voltages ordered",
         bms40(),
         "0207",
         bytes("1004 0E10 0F00"),
         {{"Min Cell Voltage", 3.6}, {"Avg Cell Voltage", 3.84}, {"Max Cell Voltage", 4.1}},
         {}},
        {"cell voltages, average missing",
         bms40(),
         "0207",
         bytes("1004 0E10"),
         Json::object(),
         {"Average_Cellvoltage has an incomplete or unsupported field layout.",
          "Cell voltage summary missing, unavailable, outside range or unordered."}},
        {"label capacity",
         bms40(),
         "0303",
         bytes("0002BF20"),
         Json::object(),
         {"Label capacity is not current capacity and is never published as Battery SoH."}},
        {"DID without a decoder",
         bms40(),
         "0401",
         bytes("01"),
         Json::object(),
         {"No selected physical decoder; raw response and bundled source definitions remain available."}},
        {"BMS50 020F",
         bms50(),
         "020F",
         bytes("01"),
         Json::object(),
         {"No 020F read definition exists in the supplied BMS50 export."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MercedesDecodeResult result = MercedesDecoder::inspectDid(c.profile, c.did, c.data);
        ASSERT_EQ(result.fields.size(), c.fields.size());
        for (const auto& [key, value] : c.fields.items()) {
            ASSERT_TRUE(result.fields.contains(key)) << key;
            EXPECT_NEAR(result.fields[key].get<double>(), value.get<double>(), 1e-9) << key;
        }
        ASSERT_FALSE(result.warnings.empty());
        EXPECT_EQ(result.warnings.front(), kPhysical);
        EXPECT_EQ(std::vector<std::string>(result.warnings.begin() + 1, result.warnings.end()), c.warnings);
    }
}

TEST(MercedesDecoderFields, recordsObservationAndEvidenceOfEveryDecodedField) {
    const auto result = MercedesDecoder::inspectDid(bms40(), "0206", bytes("C950"));
    EXPECT_FALSE(result.fields.contains("Battery SoC")); // 100.5 is outside the range
    EXPECT_EQ(result.observations["SOC"], (Json{{"raw", 0xC9},
                                                {"value", 100.5},
                                                {"unit", "unit"},
                                                {"responseIds", {"R_0206"}},
                                                {"status", "databaseDerivedCandidate"}}));
    EXPECT_EQ(result.observations["SOC_Quality_Factor"]["value"], 80.0);
    ASSERT_EQ(result.fieldEvidence.size(), 2u);
    EXPECT_EQ(result.fieldEvidence[0], (Json{{"did", "0206"},
                                             {"field", "SOC"},
                                             {"responseIds", {"R_0206"}},
                                             {"parameterId", "P_SOC"},
                                             {"dopId", "D_SOC"},
                                             {"udsByte", 3},
                                             {"bits", 8},
                                             {"formula", "linear"},
                                             {"byteOrderAssumption", "big"}}));
    EXPECT_FALSE(result.observations.contains("currentSignConvention"));

    const Json wide = mercedesProfile("BMS40", {sourceField("0203", "Battery_Current", 3, 16, -32768, 1)});
    const auto current = MercedesDecoder::inspectDid(wide, "0203", bytes("FFFF"));
    EXPECT_THAT(current.warnings, ElementsAre(kPhysical, "Current outside the requested physical sanity range."));
    EXPECT_EQ(current.observations["currentSignConvention"],
              "Source scaling retained; charge/discharge sign convention awaits vehicle confirmation.");
}

TEST(MercedesDecoderFields, byteOrderComesFromTheProfile) {
    const Json little = mercedesProfile("BMS40", bms40Definitions(), {{"byteOrder", "little"}});
    const auto result = MercedesDecoder::inspectDid(little, "012F", bytes("983A"));
    EXPECT_DOUBLE_EQ(result.fields["Voltage"].get<double>(), 1500.0);
    EXPECT_EQ(result.fieldEvidence.at(0)["byteOrderAssumption"], "little");
    const Json other = mercedesProfile("BMS40", bms40Definitions(), {{"byteOrder", "LITTLE"}});
    EXPECT_FALSE(MercedesDecoder::inspectDid(other, "012F", bytes("983A")).fields.contains("Voltage"));
}

TEST(MercedesDecoderFields, sourceDefinitionEdgeCases) {
    const auto voltage = [](Json extra = Json::object()) {
        return sourceField("012F", "High_Voltage_Value", 3, 16, 0, 0.1, 1, std::move(extra));
    };
    const Json special = {{"special_values", {{{"lower", 65534}, {"upper", 65535}, {"text", "Signal unavailable"}}}}};
    struct Case {
        const char* name;
        Json profile;
        QByteArray data;
        std::optional<double> voltage;
        std::vector<std::string> warnings; // after the physical-decoding warning
        Json responseIds;                  // of the observation, when the field decoded
    };
    const Case cases[] = {
        {"same layout, two response ids",
         mercedesProfile("BMS40", {voltage(), voltage({{"response_id", "R2"}})}),
         bytes("0FA0"),
         400.0,
         {},
         {"R_012F", "R2"}},
        {"different layouts",
         mercedesProfile(
             "BMS40", {voltage(), sourceField("012F", "High_Voltage_Value", 4, 8, 0, 1, 1, {{"response_id", "R2"}})}),
         bytes("0FA0"),
         std::nullopt,
         {"High_Voltage_Value has conflicting saved layouts; select a source response "
          "definition."},
         nullptr},
        {"different layouts, one selected",
         mercedesProfile("BMS40",
                         {voltage(), sourceField("012F", "High_Voltage_Value", 4, 8, 0, 1, 1, {{"response_id", "R2"}})},
                         {{"selectedResponses", {{"012F", "R2"}}}}),
         bytes("0FA0"),
         160.0,
         {},
         {"R2"}},
        {"selected response absent",
         mercedesProfile("BMS40", {voltage()}, {{"selectedResponses", {{"012F", "R9"}}}}),
         bytes("0FA0"),
         std::nullopt,
         {},
         nullptr},
        {"did written in lower case",
         mercedesProfile("BMS40", {voltage({{"did", "0X012f"}})}),
         bytes("0FA0"),
         400.0,
         {},
         {"R_012F"}},
        {"undefined field", mercedesProfile("BMS40", {}), bytes("0FA0"), std::nullopt, {}, nullptr},
        {"bit length 12",
         mercedesProfile("BMS40", {voltage({{"bit_length", 12}})}),
         bytes("0FA0"),
         std::nullopt,
         {"High_Voltage_Value has an incomplete or unsupported field layout."},
         nullptr},
        {"bit position 4",
         mercedesProfile("BMS40", {voltage({{"bit_position", 4}})}),
         bytes("0FA0"),
         std::nullopt,
         {"High_Voltage_Value has an incomplete or unsupported field layout."},
         nullptr},
        {"response byte 2",
         mercedesProfile("BMS40", {voltage({{"response_byte", 2}})}),
         bytes("0FA0"),
         std::nullopt,
         {"High_Voltage_Value has an incomplete or unsupported field layout."},
         nullptr},
        {"response byte far beyond the data",
         mercedesProfile("BMS40", {voltage({{"response_byte", std::numeric_limits<std::int64_t>::max()}})}),
         bytes("0FA0"),
         std::nullopt,
         {"High_Voltage_Value has an incomplete or unsupported field layout."},
         nullptr},
        {"response byte beyond 64 bits",
         mercedesProfile("BMS40", {voltage({{"response_byte", std::numeric_limits<std::uint64_t>::max()}})}),
         bytes("0FA0"),
         std::nullopt,
         {"High_Voltage_Value has an incomplete or unsupported field layout."},
         nullptr},
        {"response byte most negative",
         mercedesProfile("BMS40", {voltage({{"response_byte", std::numeric_limits<std::int64_t>::min()}})}),
         bytes("0FA0"),
         std::nullopt,
         {"High_Voltage_Value has an incomplete or unsupported field layout."},
         nullptr},
        {"bit length 64",
         mercedesProfile("BMS40", {voltage({{"bit_length", 64}})}),
         bytes("0FA00FA00FA00FA0"),
         std::nullopt,
         {"High_Voltage_Value has an incomplete or unsupported field layout."},
         nullptr},
        {"response byte not an integer",
         mercedesProfile("BMS40", {voltage({{"response_byte", 3.0}})}),
         bytes("0FA0"),
         std::nullopt,
         {},
         nullptr},
        {"divisor 0",
         mercedesProfile("BMS40", {voltage({{"conversion", {{"n0", 0}, {"n1", 1}, {"d0", 0}}}})}),
         bytes("0FA0"),
         std::nullopt,
         {"High_Voltage_Value has no complete linear conversion."},
         nullptr},
        {"conversion without n1",
         mercedesProfile("BMS40", {voltage({{"conversion", {{"n0", 0}, {"d0", 1}}}})}),
         bytes("0FA0"),
         std::nullopt,
         {"High_Voltage_Value has no complete linear conversion."},
         nullptr},
        {"special value",
         mercedesProfile("BMS40", {voltage(special)}),
         bytes("FFFE"),
         std::nullopt,
         {"High_Voltage_Value: Signal unavailable (raw 65534)."},
         nullptr},
        {"special value of a second candidate",
         mercedesProfile(
             "BMS40", {voltage(), voltage(Json{{"response_id", "R2"}, {"special_values", special["special_values"]}})}),
         bytes("FFFF"),
         std::nullopt,
         {"High_Voltage_Value: Signal unavailable (raw 65535)."},
         nullptr},
        {"outside the special range",
         mercedesProfile("BMS40", {voltage(special)}),
         bytes("FFFD"),
         std::nullopt,
         {"Voltage outside the requested physical sanity range."},
         {"R_012F"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MercedesDecodeResult result = MercedesDecoder::inspectDid(c.profile, "012F", c.data);
        if (c.voltage) {
            ASSERT_TRUE(result.fields.contains("Voltage"));
            EXPECT_NEAR(result.fields["Voltage"].get<double>(), *c.voltage, 1e-9);
        } else {
            EXPECT_FALSE(result.fields.contains("Voltage"));
        }
        EXPECT_EQ(std::vector<std::string>(result.warnings.begin() + 1, result.warnings.end()), c.warnings);
        if (!c.responseIds.is_null()) {
            EXPECT_EQ(result.observations["High_Voltage_Value"]["responseIds"], c.responseIds);
            EXPECT_EQ(result.fieldEvidence.size(), 1u);
        } else if (c.warnings.empty() || c.name == std::string("different layouts")) {
            // Silently undefined or refused: no observation, no evidence.
            EXPECT_FALSE(result.observations.contains("High_Voltage_Value"));
            EXPECT_TRUE(result.fieldEvidence.empty());
        }
    }
    const auto unavailable = MercedesDecoder::inspectDid(mercedesProfile("BMS40", {voltage(special)}), "012F",
                                                         bytes("FFFE"));
    EXPECT_EQ(unavailable.observations["High_Voltage_Value"],
              (Json{{"raw", 65534}, {"status", "unavailable"}, {"reason", "Signal unavailable"}}));
    EXPECT_TRUE(unavailable.fieldEvidence.empty());
}

TEST(MercedesDecoderFields, profileOfTheWrongShapeRaises) {
    struct Case {
        const char* name;
        Json profile;
    };
    Json notAList = mercedesProfile("BMS40");
    notAList["sourceSnapshot"]["fields"] = Json::object();
    const Case cases[] = {
        {"fields not a list", notAList},
        {"special bound not a number",
         mercedesProfile("BMS40", {sourceField("012F", "High_Voltage_Value", 3, 16, 0, 0.1, 1,
                                               {{"special_values", {{{"lower", "0"}, {"upper", 1}}}}})})},
        {"special values not a list", mercedesProfile("BMS40", {sourceField("012F", "High_Voltage_Value", 3, 16, 0, 0.1,
                                                                            1, {{"special_values", {{"lower", 0}}}})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(MercedesDecoder::inspectDid(c.profile, "012F", bytes("0FA0")), FormatError);
    }
}

} // namespace
} // namespace kelvara
