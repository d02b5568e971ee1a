/*
 * Checks how MercedesScanDecoder merges the per-DID results given to store() with supplemental
 * module results in finalizeForReport, and how applyMercedesReportingPolicy maps certified energy
 * and voltage fields. The result helper gives each field one evidence record, so tests can count
 * which evidence survives a merge. fullScan stores the eight keys the readiness check requires,
 * and each test changes one input against that baseline. Several tests call finalizeForReport more
 * than once on one scan, which relies on finalization leaving the stored results unchanged.
 */
#include "brands/mercedes/mercedes_reporting_policy.h"
#include "brands/mercedes/mercedes_scan_decoder.h"

#include "mercedes_decoder_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using test::mercedesProfile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Exact warning texts the finalization adds; the tests find them by equality, so any change of
// wording in the decoder must be made here too.
constexpr const char* kCoreSelector = "Battery type selector changed during the scan; battery report fields withheld. "
                                      "Repeat the readout with one identified ECU.";
constexpr const char* kSupplementalSelector = "BMS50 source selector changed; supplemental battery values withheld.";
constexpr const char* kNotReady =
    "ECU reports capacity calculation not ready; health and certified-energy values withheld.";

// The whole record is compared with EXPECT_EQ later, so it holds only these two keys.
Json evidence(const char* reportKey, const char* source) {
    return Json{{"reportKey", reportKey}, {"source", source}};
}

// A per-DID or supplemental result with one field per key, each with its evidence record.
MercedesDecodeResult result(Json fields, Json observations = Json::object(), std::vector<std::string> warnings = {}) {
    MercedesDecodeResult r;
    for (const auto& [key, value] : fields.items()) {
        r.fieldEvidence.push_back(evidence(key.c_str(), "test"));
    }
    r.fields = std::move(fields);
    r.observations = std::move(observations);
    r.warnings = std::move(warnings);
    return r;
}

// Tags the observations with module and did, which show up as the module/did observation key, and
// adds one warning "<module> note" so tests can see supplemental warnings pass through without a
// DID prefix.
MercedesDecodeResult supplemental(const char* module, const char* did, Json fields,
                                  Json observations = Json::object()) {
    observations["module"] = module;
    observations["did"] = did;
    return result(std::move(fields), std::move(observations), {std::string(module) + " note"});
}

// Marks an array result as complete; readiness reports arraysComplete true for scans built with
// it.
Json complete() {
    return Json{{"arrayQuality", {{"complete", true}}}};
}

// A scan with all eight required keys from core DIDs.
MercedesScanDecoder fullScan(const char* family, Json decoderExtra = Json::object()) {
    MercedesScanDecoder scan(mercedesProfile(family, {}, std::move(decoderExtra)));
    scan.store("F190", result({{"vin", "WDD1770121N123456"}}));
    scan.store("010C", result({{"Mileage", 12000.0}}));
    scan.store("012F", result({{"Voltage", 400.0}}, Json::object(), {"first warning"}));
    scan.store("0203", result({{"Current", -1.5}}, {{"batteryTypeId", 1}}));
    scan.store("0206", result({{"Battery SoC", 80.0}}, {{"batteryTypeId", 1}}));
    scan.store("0304", result({{"Battery SoH", 91.0}}, {{"batteryTypeId", 1}}));
    scan.store("0208", result({{"Cell Voltages (V)", {3.6, 3.7}}}, complete()));
    scan.store("0202", result({{"Cell Temperatures (C)", {20.0, 21.0}}}, complete()));
    return scan;
}

// Storing 012F again replaces its result but not its place; the supplemental BMS50 Voltage 410
// loses to the core 401, while the new keys State of Certified Energy and HV System Voltage merge
// in.
TEST(MercedesFinalization, mergesCoreFirstAndCoreWins) {
    MercedesScanDecoder scan = fullScan("BMS50");
    scan.store("012F", result({{"Voltage", 401.0}}, Json::object(), {"re-read warning"})); // replaces, keeps its place
    const MercedesDecodeResult final = scan.finalizeForReport(
        {supplemental("BMS50", "0310", {{"Voltage", 410.0}, {"State of Certified Energy", 87.5}}),
         supplemental("EIS", "0101", {{"HV System Voltage", 402.0}})});

    EXPECT_EQ(final.fields["Voltage"], 401.0);
    EXPECT_EQ(final.fields["State of Certified Energy"], 87.5);
    EXPECT_EQ(final.fields["HV System Voltage"], 402.0);
    std::vector<std::string> keys;
    for (const auto& [key, value] : final.observations.items()) {
        keys.push_back(key);
    }
    // Observation order: core DIDs in store order, then supplementals as module/did in argument
    // order, and the readiness record last.
    EXPECT_THAT(keys, ElementsAre("F190", "010C", "012F", "0203", "0206", "0304", "0208", "0202", "BMS50/0310",
                                  "EIS/0101", "reportReadiness"));
    // Core warnings get their DID as prefix and the replaced result's "first warning" is gone;
    // supplemental warnings keep their own text.
    EXPECT_THAT(final.warnings, ElementsAre("012F: re-read warning", "BMS50 note", "EIS note"));
    // The withheld supplemental voltage brings no evidence along.
    int voltageEvidence = 0;
    for (const Json& record : final.fieldEvidence) {
        voltageEvidence += record["reportKey"] == "Voltage";
    }
    EXPECT_EQ(voltageEvidence, 1);
    // Evidence of merged supplemental keys is appended in argument order, so the EIS record is
    // last and arrives unchanged.
    EXPECT_EQ(final.fieldEvidence.back(), evidence("HV System Voltage", "test"));

    // With all eight keys, complete arrays and one battery type the scan is ready for a trial
    // report; vehicleValidated is still false.
    EXPECT_EQ(final.observations["reportReadiness"],
              (Json{{"requiredKeys",
                     {"vin", "Battery SoH", "Battery SoC", "Current", "Voltage", "Cell Voltages (V)",
                      "Cell Temperatures (C)", "Mileage"}},
                    {"missingKeys", Json::array()},
                    {"allRequiredFieldsPresent", true},
                    {"arraysComplete", true},
                    {"batteryTypeConsistent", true},
                    {"readyForTrialReport", true},
                    {"vehicleValidated", false},
                    {"ambientTemperature", "No verified source DID; unavailable rather than fabricated"}}));
    // The stored results are not changed by the finalisation.
    EXPECT_EQ(scan.result("012F")->warnings, std::vector<std::string>{"re-read warning"});
}

// 0207 carries batteryTypeId 2 against 1 on the other DIDs, a change of the core selector within
// the BMS50 family.
TEST(MercedesFinalization, coreSelectorChangeWithholdsBatteryFields) {
    MercedesScanDecoder scan = fullScan(
        "BMS50", {{"healthPolicy", {{"enabled", true}, {"matchedNumberedPackInitialRatioFallback", true}}}});
    scan.store("0201", result({{"Min Temperature", 20.0}}, {{"batteryTypeId", 1}}));
    scan.store("0207", result({{"Min Cell Voltage", 3.6}}, {{"batteryTypeId", 2}}));
    scan.store("0211", result({{"Ambient Temperature", 12.0}}));
    const MercedesDecodeResult final = scan.finalizeForReport(
        {supplemental("BMS50", "0304", {{"Battery SoH", 90.0}, {"Max Cell Voltage", 3.9}}, {{"batteryTypeId", 1}}),
         supplemental("EIS", "0101", {{"Voltage", 402.0}})});

    // Voltage comes after Ambient Temperature, which was stored last, so it is the merged EIS 402
    // and not the core 012F value, which sat before Mileage's successor in store order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : final.fields.items()) {
        keys.push_back(key);
    }
    // Battery values of the changing controller stay withheld, also those no core DID set; other
    // units' new keys still merge.
    EXPECT_THAT(keys, ElementsAre("vin", "Mileage", "Ambient Temperature", "Voltage"));
    EXPECT_THAT(final.warnings, Contains(kCoreSelector));
    // Each surviving evidence record must name a field still present, so withheld fields take
    // their evidence with them.
    for (const Json& record : final.fieldEvidence) {
        EXPECT_TRUE(final.fields.contains(record["reportKey"].get<std::string>())) << record.dump();
    }
    // No ratio is published here even though the policy enables the fallback.
    EXPECT_FALSE(final.observations.contains("matchedCapacityRatio"));
    const Json& readiness = final.observations["reportReadiness"];
    EXPECT_EQ(readiness["batteryTypeConsistent"], false);
    EXPECT_EQ(readiness["readyForTrialReport"], false);
    // Missing keys follow the requiredKeys order; Voltage is not missing because the EIS value
    // filled it.
    EXPECT_EQ(readiness["missingKeys"],
              (Json{"Battery SoH", "Battery SoC", "Current", "Cell Voltages (V)", "Cell Temperatures (C)"}));

    // The same mismatch under the BMS40 family brings no selector warning and leaves the scan
    // ready, so the check depends on the family.
    MercedesScanDecoder bms40 = fullScan("BMS40");
    bms40.store("0207", result({{"Min Cell Voltage", 3.6}}, {{"batteryTypeId", 2}}));
    const MercedesDecodeResult unchecked = bms40.finalizeForReport({});
    EXPECT_THAT(unchecked.warnings, Not(Contains(kCoreSelector)));
    EXPECT_EQ(unchecked.observations["reportReadiness"]["readyForTrialReport"], true);
}

TEST(MercedesFinalization, supplementalSelectorChangeAndCapacityNotReady) {
    MercedesScanDecoder scan = fullScan("BMS50");
    scan.store("0304", result({{"Battery SoH", 91.0}})); // no selector of its own
    // The two BMS50 supplementals disagree (1 and 2), so both of their values are withheld while
    // their observations stay; EIS with id 3 is not compared with them and its key merges.
    const MercedesDecodeResult changed = scan.finalizeForReport(
        {supplemental("BMS50", "0401", {{"State of Certified Energy", 87.5}}, {{"batteryTypeId", 1}}),
         supplemental("BMS50", "0402", {{"State of Certified Range", 88.0}}, {{"batteryTypeId", 2}}),
         supplemental("EIS", "0101", {{"HV System Voltage", 402.0}}, {{"batteryTypeId", 3}})});
    EXPECT_FALSE(changed.fields.contains("State of Certified Energy"));
    EXPECT_FALSE(changed.fields.contains("State of Certified Range"));
    EXPECT_TRUE(changed.fields.contains("HV System Voltage"));
    EXPECT_TRUE(changed.observations.contains("BMS50/0402"));
    EXPECT_EQ(changed.warnings.back(), kSupplementalSelector);
    // All required keys are present, yet the supplemental selector change alone blocks readiness.
    EXPECT_EQ(changed.observations["reportReadiness"]["allRequiredFieldsPresent"], true);
    EXPECT_EQ(changed.observations["reportReadiness"]["readyForTrialReport"], false);

    // Only a JSON boolean false counts as not ready; 0, the text "false" and true all leave the
    // values in place.
    for (const Json& ready : {Json(false), Json(0), Json("false"), Json(true)}) {
        SCOPED_TRACE(ready.dump());
        const MercedesDecodeResult final = scan.finalizeForReport(
            {supplemental("BMS50", "0401", {{"State of Certified Energy", 87.5}, {"State of Certified Range", 88.0}}),
             supplemental("BMS50", "0405", Json::object(), {{"capacityCalculationReady", ready}})});
        const bool notReady = ready == Json(false);
        EXPECT_EQ(notReady, std::find(final.warnings.begin(), final.warnings.end(), kNotReady) != final.warnings.end());
        // When not ready, the core Battery SoH is withheld along with both certified values, and
        // each key's evidence goes too.
        for (const char* key : {"Battery SoH", "State of Certified Energy", "State of Certified Range"}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(final.fields.contains(key), !notReady);
            EXPECT_EQ(firstEvidenceOf(final.fieldEvidence, key) == nullptr, notReady);
        }
    }
}

// Capacity records as the module readers leave them in the per-DID observations.
Json capacityItems(const std::vector<std::tuple<int, double, std::optional<double>>>& items) {
    // Each tuple is module id, capacityAs and optional quality; every record is marked valid, and
    // qualityPercent is left out when empty so the missing-quality case can be built.
    Json list = Json::array();
    for (const auto& [module, capacityAs, quality] : items) {
        Json item = {{"moduleId", module}, {"capacityAs", capacityAs}};
        if (quality) {
            item["qualityPercent"] = *quality;
        }
        item["status"] = "valid";
        list.push_back(item);
    }
    return list;
}

// 0302 supplies the initial capacities and 0304 the present ones, both without fields of their
// own, so Battery SoH can only come from the ratio fallback.
MercedesScanDecoder ratioScan(Json initial, Json present, Json policy) {
    MercedesScanDecoder scan(mercedesProfile("BMS50", {}, {{"healthPolicy", std::move(policy)}}));
    scan.store("0302", result(Json::object(), {{"capacityScope", "module"}, {"capacityItems", std::move(initial)}}));
    scan.store("0304", result(Json::object(), {{"capacityScope", "module"}, {"capacityItems", std::move(present)}}));
    return scan;
}

// Module 4 gives 171000/180000 = 95 % and module 3 gives 162000/180000 = 90 %; the smaller 90
// becomes Battery SoH, and module 3's quality 90 is the accepted quality.
TEST(MercedesMatchedCapacityRatio, publishesTheSmallestMatchedRatio) {
    const Json policy = {{"enabled", true}, {"id", "trial"}, {"matchedNumberedPackInitialRatioFallback", true}};
    MercedesScanDecoder scan = ratioScan(capacityItems({{3, 180000.0, std::nullopt}, {4, 180000.0, std::nullopt}}),
                                         capacityItems({{4, 171000.0, 95.0}, {3, 162000.0, 90.0}}), policy);
    const MercedesDecodeResult final = scan.finalizeForReport({});
    EXPECT_DOUBLE_EQ(final.fields["Battery SoH"].get<double>(), 90.0);
    const Json& ratio = final.observations["matchedCapacityRatio"];
    EXPECT_EQ(ratio["scope"], "module");
    // Module ids appear as text in the pairs; pairs[1] here is module 3 with its 90 % ratio.
    EXPECT_EQ(ratio["pairs"][1],
              (Json{{"id", "3"}, {"initialAs", 180000.0}, {"presentAs", 162000.0}, {"ratioPercent", 90.0}}));
    EXPECT_EQ(final.observations["healthAcceptance"]["source"], "0302+0304.matchedInitialAndPresentCapacityAs.module");
    EXPECT_EQ(final.observations["healthAcceptance"]["qualityPercent"], 90.0);
    // The derived value gets an evidence record of its own that names both DIDs.
    EXPECT_EQ(final.fieldEvidence.back()["did"], "0302+0304");
    EXPECT_EQ(final.fieldEvidence.back()["status"], "normalizedCapacityRatioTrial");

    // Each scan below ends without Battery SoH or a ratio; only the last also warns, since its
    // pair matches but 72000/180000 = 40 % falls outside the policy.
    struct Case {
        const char* name;
        MercedesScanDecoder scan;
        std::vector<std::string> warnings;
    };
    const Json single = capacityItems({{3, 180000.0, std::nullopt}});
    Case cases[] = {
        {"present module without initial record", ratioScan(single, capacityItems({{5, 162000.0, 90.0}}), policy), {}},
        {"lists of different length",
         ratioScan(single, capacityItems({{3, 162000.0, 90.0}, {4, 1.0, 90.0}}), policy),
         {}},
        {"present quality missing", ratioScan(single, capacityItems({{3, 162000.0, std::nullopt}}), policy), {}},
        {"initial capacity 0",
         ratioScan(capacityItems({{3, 0.0, std::nullopt}}), capacityItems({{3, 162000.0, 90.0}}), policy),
         {}},
        {"fallback not allowed", ratioScan(single, capacityItems({{3, 162000.0, 90.0}}), {{"enabled", true}}), {}},
        {"policy disabled",
         ratioScan(single, capacityItems({{3, 162000.0, 90.0}}), {{"matchedNumberedPackInitialRatioFallback", true}}),
         {}},
        {"ratio below the policy",
         ratioScan(single, capacityItems({{3, 72000.0, 90.0}}), policy),
         {"Matched capacity ratio or quality is outside the report policy for identity 3; no aggregate health is substituted."}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MercedesDecodeResult withheld = c.scan.finalizeForReport({});
        EXPECT_FALSE(withheld.fields.contains("Battery SoH"));
        EXPECT_FALSE(withheld.observations.contains("matchedCapacityRatio"));
        EXPECT_EQ(withheld.warnings, c.warnings);
    }

    // A Battery SoH the 0304 result carries itself (93) wins over the 90 % ratio from the same
    // capacity data.
    MercedesScanDecoder earlier = ratioScan(single, capacityItems({{3, 162000.0, 90.0}}), policy);
    earlier.store("0304", result({{"Battery SoH", 93.0}}, {{"capacityScope", "module"},
                                                           {"capacityItems", capacityItems({{3, 162000.0, 90.0}})}}));
    EXPECT_EQ(earlier.finalizeForReport({}).fields["Battery SoH"], 93.0);
}

// With certifiedEnergyOnly set, SOCE 87.5 replaces Battery SoH 91, the 91 is kept as an
// observation, and the SOCE evidence record is rewritten in place to describe Battery SoH, so the
// count stays two.
TEST(MercedesReportingPolicy, certifiedEnergyAndVoltageFallback) {
    MercedesDecodeResult mapped;
    mapped.fields = {{"Battery SoH", 91.0}, {"State of Certified Energy", 87.5}, {"Voltage", 1500.0}};
    mapped.fieldEvidence = {evidence("Battery SoH", "0304"),
                            Json{{"did", "0401"}, {"reportKey", "State of Certified Energy"}}};
    applyMercedesReportingPolicy(mapped, true);
    EXPECT_EQ(mapped.fields["Battery SoH"], 87.5);
    EXPECT_EQ(mapped.fields["battery_soh_source"], "state_of_certified_energy");
    EXPECT_EQ(mapped.fields["battery_soh_is_capacity_measurement"], false);
    // Voltage 1500.0 is taken as BMS pack voltage while 1500.5 further down is not, so 1500 is an
    // inclusive upper bound.
    EXPECT_EQ(mapped.fields["voltage_source"], "bms_pack_voltage");
    EXPECT_EQ(mapped.observations["manufacturerRelativeCapacityBeforeProductMapping"], 91.0);
    ASSERT_EQ(mapped.fieldEvidence.size(), 2u);
    EXPECT_EQ(mapped.fieldEvidence[1], (Json{{"did", "0401"},
                                             {"reportKey", "Battery SoH"},
                                             {"sourceReportKey", "State of Certified Energy"},
                                             {"quantity", "certified_energy_retention"},
                                             {"mappingPolicy", "mercedes_soce_health_v1"}}));
    EXPECT_EQ(mapped.observations["reportingPolicy"],
              (Json{{"health", "SOCE preferred for Battery SoH"},
                    {"certifiedEnergyOnly", true},
                    {"voltage", "BMS pack voltage preferred; public HV system voltage fallback"},
                    {"mileage", "accepted vehicle odometer"}}));

    // SOCE 100.5 is out of range, so nothing maps: Battery SoH is removed only with
    // certifiedEnergyOnly set, taking its evidence (three records become two), and the missing
    // Voltage is filled from HV System Voltage 402 with a record copied from the EIS evidence plus
    // the mapping keys.
    for (const bool certifiedEnergyOnly : {false, true}) {
        SCOPED_TRACE(certifiedEnergyOnly);
        MercedesDecodeResult outOfRange;
        outOfRange.fields = {{"Battery SoH", 91.0}, {"State of Certified Energy", 100.5}, {"HV System Voltage", 402.0}};
        outOfRange.fieldEvidence = {evidence("Battery SoH", "0304"), evidence("HV System Voltage", "EIS")};
        applyMercedesReportingPolicy(outOfRange, certifiedEnergyOnly);
        EXPECT_EQ(outOfRange.fields.contains("Battery SoH"), !certifiedEnergyOnly);
        EXPECT_FALSE(outOfRange.fields.contains("battery_soh_source"));
        EXPECT_FALSE(outOfRange.observations.contains("manufacturerRelativeCapacityBeforeProductMapping"));
        EXPECT_EQ(outOfRange.fields["Voltage"], 402.0);
        EXPECT_EQ(outOfRange.fields["voltage_source"], "hv_system_voltage");
        EXPECT_EQ(outOfRange.fieldEvidence.back(), (Json{{"reportKey", "Voltage"},
                                                         {"source", "EIS"},
                                                         {"sourceReportKey", "HV System Voltage"},
                                                         {"mappingPolicy", "mercedes_public_voltage_fallback_v1"}}));
        EXPECT_EQ(outOfRange.fieldEvidence.size(), certifiedEnergyOnly ? 2u : 3u);
    }

    // Both ends of the certified energy range map; just outside them nothing does.
    for (const auto& [energy, maps] :
         {std::pair{100.0, true}, std::pair{0.0, true}, std::pair{100.000001, false}, std::pair{-0.000001, false}}) {
        SCOPED_TRACE(energy);
        MercedesDecodeResult bound;
        bound.fields = {{"Battery SoH", 91.0}, {"State of Certified Energy", energy}};
        applyMercedesReportingPolicy(bound, false);
        EXPECT_EQ(bound.fields["Battery SoH"], maps ? energy : 91.0);
        EXPECT_EQ(bound.fields.contains("battery_soh_source"), maps);
    }

    // Voltage 1500.5 is above the pack range and HV System Voltage is text, so no source is named
    // and Voltage stays as it was; the reportingPolicy observation is still written.
    MercedesDecodeResult nothing;
    nothing.fields = {{"Voltage", 1500.5}, {"HV System Voltage", "402"}};
    applyMercedesReportingPolicy(nothing, false);
    EXPECT_FALSE(nothing.fields.contains("voltage_source"));
    EXPECT_EQ(nothing.fields["Voltage"], 1500.5);
    EXPECT_TRUE(nothing.observations.contains("reportingPolicy"));
}

} // namespace
} // namespace kelvara
