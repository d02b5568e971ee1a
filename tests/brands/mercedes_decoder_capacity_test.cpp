#include "brands/mercedes/mercedes_decoder.h"

#include "core/error.h"
#include "mercedes_decoder_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using test::append16;
using test::append32;
using test::bytes;
using test::mercedesProfile;
using test::sourceField;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

constexpr const char* kPolicyWarning =
    "Battery SoH withheld: relative capacity or capacity quality fails the configured product acceptance policy.";
constexpr const char* kPackWarning =
    "Battery SoH withheld: at least one pack relative capacity or quality fails the configured policy.";

Json enabledPolicy(Json extra = Json::object()) {
    Json policy = {{"enabled", true}, {"id", "trial-1"}};
    for (const auto& [key, value] : extra.items()) {
        policy[key] = value;
    }
    return policy;
}

// The 12-byte single-record 0304 of BMS40: relative (tenths), absolute As, quality (tenths), label As.
Json singleRecordProfile(Json policy) {
    return mercedesProfile("BMS40",
                           {sourceField("0304", "Current_relative_battery_capacity", 3, 16, 0, 1, 10),
                            sourceField("0304", "Current_absolute_capacity", 5, 32, 0, 1),
                            sourceField("0304", "Current_capacity_quality", 9, 16, 0, 1, 10),
                            sourceField("0304", "Label_Capacity", 11, 32, 0, 1)},
                           {{"healthPolicy", std::move(policy)}});
}

QByteArray singleRecord(unsigned relativeTenths, unsigned absoluteAs, unsigned qualityTenths,
                        unsigned labelAs = 360000) {
    QByteArray data;
    append16(data, relativeTenths);
    append32(data, absoluteAs);
    append16(data, qualityTenths);
    append32(data, labelAs);
    return data;
}

TEST(MercedesHealthPolicy, singleRecordCapacityThroughThePolicy) {
    struct Case {
        const char* name;
        Json policy;
        QByteArray data;
        std::optional<double> soh;
    };
    const Case cases[] = {
        {"50.0 with quality 50.0", enabledPolicy(), singleRecord(500, 162000, 500), 50.0},
        {"100.0 with quality 100.0", enabledPolicy(), singleRecord(1000, 162000, 1000), 100.0},
        {"relative 49.9", enabledPolicy(), singleRecord(499, 162000, 900), std::nullopt},
        {"relative 100.1", enabledPolicy(), singleRecord(1001, 162000, 900), std::nullopt},
        {"quality 49.9", enabledPolicy(), singleRecord(900, 162000, 499), std::nullopt},
        {"quality 100.1", enabledPolicy(), singleRecord(900, 162000, 1001), std::nullopt},
        {"absolute capacity 0", enabledPolicy(), singleRecord(900, 0, 900), std::nullopt},
        {"raised quality minimum", enabledPolicy({{"minimumQualityPercent", 80}}), singleRecord(900, 162000, 799),
         std::nullopt},
        {"narrowed report range", enabledPolicy({{"minimumReportPercent", 70}, {"maximumReportPercent", 95}}),
         singleRecord(950, 162000, 900), 95.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = MercedesDecoder::inspectDid(singleRecordProfile(c.policy), "0304", c.data);
        ASSERT_TRUE(result.observations.contains("healthAcceptance"));
        EXPECT_EQ(result.observations["healthAcceptance"]["accepted"], c.soh.has_value());
        if (c.soh) {
            EXPECT_DOUBLE_EQ(result.fields["Battery SoH"].get<double>(), *c.soh);
            EXPECT_THAT(result.warnings, Not(Contains(kPolicyWarning)));
            EXPECT_EQ(result.fieldEvidence.back()["status"], "sourceRelativeCapacityTrial");
        } else {
            EXPECT_FALSE(result.fields.contains("Battery SoH"));
            EXPECT_EQ(result.warnings.back(), kPolicyWarning);
        }
    }

    const auto published = MercedesDecoder::inspectDid(singleRecordProfile(enabledPolicy()), "0304",
                                                       singleRecord(905, 162000, 870, 180000));
    EXPECT_EQ(published.observations["healthAcceptance"],
              (Json{{"policy", "trial-1"},
                    {"source", "0304.Current_relative_battery_capacity"},
                    {"relativeCapacityPercent", 90.5},
                    {"qualityPercent", 87.0},
                    {"minimumQualityPercent", 50.0},
                    {"accepted", true},
                    {"policyOrigin", "Product trial acceptance, not an OEM quality threshold"}}));
    EXPECT_EQ(published.observations["relativeCapacityCandidatePercent"], 90.5);
    EXPECT_EQ(published.observations["currentCapacityCandidateAh"], 45.0);
    EXPECT_EQ(published.observations["capacityQualityCandidatePercent"], 87.0);
    EXPECT_EQ(published.observations["labelCapacityCandidateAh"], 50.0);
    EXPECT_EQ(published.fieldEvidence.back(), (Json{{"did", "0304"},
                                                    {"reportKey", "Battery SoH"},
                                                    {"source", "0304.Current_relative_battery_capacity"},
                                                    {"qualityPercent", 87.0},
                                                    {"policy", "trial-1"},
                                                    {"status", "sourceRelativeCapacityTrial"},
                                                    {"unit", "%"},
                                                    {"vehicleValidated", false}}));

    const auto outOfRange = MercedesDecoder::inspectDid(singleRecordProfile(enabledPolicy()), "0304",
                                                        singleRecord(1500, 162000, 900));
    EXPECT_EQ(outOfRange.observations["relativeCapacityCandidatePercent"], nullptr);
}

TEST(MercedesHealthPolicy, disabledPolicyIsSilent) {
    for (const Json& policy : {Json::object(), Json{{"enabled", "true"}}, Json{{"enabled", false}}}) {
        SCOPED_TRACE(policy.dump());
        const auto result = MercedesDecoder::inspectDid(singleRecordProfile(policy), "0304",
                                                        singleRecord(900, 162000, 900));
        EXPECT_FALSE(result.fields.contains("Battery SoH"));
        EXPECT_FALSE(result.observations.contains("healthAcceptance"));
        EXPECT_THAT(result.warnings, Not(Contains(kPolicyWarning)));
        EXPECT_TRUE(result.observations.contains("relativeCapacityCandidatePercent"));
    }
    EXPECT_THROW(MercedesDecoder::inspectDid(singleRecordProfile(enabledPolicy({{"minimumQualityPercent", "80"}})),
                                             "0304", singleRecord(900, 162000, 900)),
                 FormatError);
}

struct Pack {
    int number;
    unsigned relativeTenths;
    unsigned capacityAs;
    unsigned qualityTenths;
    unsigned labelAs = 200000;
};

// A BMS40 multi-pack 0304: count, then per pack its number, relative, capacity, quality, label.
QByteArray packs(const std::vector<Pack>& list) {
    QByteArray data;
    data.append(static_cast<char>(list.size()));
    for (const Pack& p : list) {
        data.append(static_cast<char>(p.number));
        append16(data, p.relativeTenths);
        append32(data, p.capacityAs);
        append16(data, p.qualityTenths);
        append32(data, p.labelAs);
    }
    return data;
}

Json packLayout(Json extra = Json::object()) {
    Json layout = {{"id", "packs"},           {"headerBytes", 1},   {"stride", 13},
                   {"scope", "numberedPack"}, {"containerId", "C"}, {"structureId", "S"}};
    for (const auto& [key, value] : extra.items()) {
        layout[key] = value;
    }
    return layout;
}

Json packProfile(Json layout, Json policy = enabledPolicy()) {
    return mercedesProfile("BMS40", {},
                           {{"layouts", {{"0304", {std::move(layout)}}}}, {"healthPolicy", std::move(policy)}});
}

TEST(MercedesPackCapacity, bms40MultiPackPublishesTheWeakestPack) {
    const std::vector<Pack> three{{1, 910, 180000, 950}, {2, 885, 170000, 800}, {3, 900, 175000, 990}};
    const auto result = MercedesDecoder::inspectDid(packProfile(packLayout()), "0304", packs(three));
    EXPECT_DOUBLE_EQ(result.fields["Battery SoH"].get<double>(), 88.5);
    EXPECT_EQ(result.observations["healthAcceptance"]["source"], "0304.minimumAcrossAllPackRelativeCapacities");
    EXPECT_DOUBLE_EQ(result.observations["healthAcceptance"]["qualityPercent"].get<double>(), 80.0);
    EXPECT_EQ(result.observations["capacityScope"], "numberedPack");
    EXPECT_EQ(result.observations["selectedSourceLayout"], "packs");
    EXPECT_EQ(result.observations["capacityItems"][1], (Json{{"slot", 2},
                                                             {"packId", 2},
                                                             {"capacityAs", 170000},
                                                             {"capacityAh", 170000 / 3600.0},
                                                             {"status", "valid"},
                                                             {"relativeRaw", 885},
                                                             {"qualityPercent", 80.0},
                                                             {"labelCapacityAs", 200000},
                                                             {"relativePercent", 88.5},
                                                             {"relativeHealthAccepted", true}}));
    EXPECT_EQ(result.fieldEvidence.front(), (Json{{"did", "0304"},
                                                  {"layoutId", "packs"},
                                                  {"sourceContainerId", "C"},
                                                  {"sourceStructureId", "S"},
                                                  {"unit", "As"},
                                                  {"conversionToAh", "As/3600"},
                                                  {"vehicleValidated", false}}));

    struct Case {
        const char* name;
        Json profile;
        std::vector<Pack> packs;
        std::vector<std::string> warnings; // after the physical-decoding warning
    };
    std::vector<Pack> unavailable = three;
    unavailable[1].capacityAs = 0xFFFFFFFF;
    std::vector<Pack> duplicate = three;
    duplicate[2].number = 1;
    std::vector<Pack> weak = three;
    weak[0].qualityTenths = 400;
    const Case cases[] = {
        {"capacity unavailable", packProfile(packLayout()), unavailable, {kPackWarning}},
        {"duplicate pack number", packProfile(packLayout()), duplicate, {kPackWarning}},
        {"one pack of low quality", packProfile(packLayout()), weak, {kPackWarning}},
        {"relative scaling conflict", packProfile(packLayout({{"relativeScalingConflict", true}})), three, {}},
        {"policy disabled", packProfile(packLayout(), Json::object()), three, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto withheld = MercedesDecoder::inspectDid(c.profile, "0304", packs(c.packs));
        EXPECT_FALSE(withheld.fields.contains("Battery SoH"));
        EXPECT_EQ(std::vector<std::string>(withheld.warnings.begin() + 1, withheld.warnings.end()), c.warnings);
        EXPECT_EQ(withheld.observations["capacityItems"].size(), 3u);
    }
    const auto duplicated = MercedesDecoder::inspectDid(packProfile(packLayout()), "0304", packs(duplicate));
    EXPECT_EQ(duplicated.observations["capacityItems"][2]["status"], "unavailableOrDuplicate");
    EXPECT_EQ(duplicated.observations["capacityItems"][2]["capacityAs"], 175000);
    const auto conflict = MercedesDecoder::inspectDid(packProfile(packLayout({{"relativeScalingConflict", true}})),
                                                      "0304", packs(three));
    const Json& item = conflict.observations["capacityItems"][0];
    EXPECT_FALSE(item.contains("relativePercent"));
    EXPECT_EQ(item["relativeScalingConflict"], "DOP2443 coefficients raw%, description and invalid range imply /10; "
                                               "no automatic relative publication");
    EXPECT_EQ(item["relativeHealthAccepted"], false);

    // A quality above raw 1000 (100.0 %) is no quality at all.
    const auto qualities = MercedesDecoder::inspectDid(packProfile(packLayout()), "0304",
                                                       packs({{1, 900, 180000, 1000}, {2, 900, 180000, 1001}}));
    EXPECT_EQ(qualities.observations["capacityItems"][0]["qualityPercent"], 100.0);
    EXPECT_EQ(qualities.observations["capacityItems"][1]["qualityPercent"], nullptr);
}

TEST(MercedesPackCapacity, bms40CountAndLayoutChecks) {
    const Json profile = packProfile(packLayout());
    struct Case {
        const char* name;
        const char* did;
        QByteArray data;
        const char* warning;
    };
    const Case cases[] = {
        {"empty 0304", "0304", QByteArray(), "0304 capacity count is absent, empty or unavailable."},
        {"count 0", "0304", bytes("00 000000000000000000000000"),
         "0304 capacity count is absent, empty or unavailable."},
        {"count 255", "0302", bytes("FF 00"), "0302 capacity count is absent, empty or unavailable."},
        {"length of no layout", "0304", packs({{1, 900, 180000, 900}}) + bytes("00"),
         "0304 payload length does not select a unique initial/current capacity iterator."},
        {"0302 without layouts", "0302", bytes("01 0002BF20"),
         "0302 payload length does not select a unique initial/current capacity iterator."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(MercedesDecoder::inspectDid(profile, c.did, c.data).warnings, ElementsAre(Not(""), c.warning));
    }
    EXPECT_THROW(
        MercedesDecoder::inspectDid(packProfile(packLayout({{"stride", 12}})), "0304", bytes("01") + QByteArray(12, 0)),
        FormatError);

    // 0302 of unnumbered packs: the pack id is the slot, the capacity must be at least 100 As.
    const Json initial = mercedesProfile(
        "BMS40", {},
        {{"layouts", {{"0302", {{{"id", "init"}, {"headerBytes", 1}, {"stride", 4}, {"scope", "pack"}}}}}}});
    const auto result = MercedesDecoder::inspectDid(initial, "0302", bytes("03 0002BF20 00000063 00000064"));
    EXPECT_EQ(
        result.observations["capacityItems"],
        (Json::array(
            {{{"slot", 1}, {"packId", 1}, {"capacityAs", 180000}, {"capacityAh", 50.0}, {"status", "valid"}},
             {{"slot", 2},
              {"packId", 2},
              {"capacityAs", nullptr},
              {"capacityAh", nullptr},
              {"status", "unavailableOrDuplicate"}},
             {{"slot", 3}, {"packId", 3}, {"capacityAs", 100}, {"capacityAh", 100 / 3600.0}, {"status", "valid"}}})));
    EXPECT_EQ(result.observations["capacityScope"], "pack");
    EXPECT_FALSE(result.fields.contains("Battery SoH"));
}

TEST(MercedesPackCapacity, stateOfHealthCandidatesOf020F) {
    const Json profile = mercedesProfile("BMS40");
    const char* first = "020F StateOfHealth DOP describes remaining main-contactor switch cycles; battery capacity SoH "
                        "meaning remains unverified.";
    const char* length = "020F does not match the simple singleton-iterator candidate length.";
    const auto two = MercedesDecoder::inspectDid(profile, "020F", bytes("02 26DE 2711"));
    EXPECT_THAT(two.warnings, ElementsAre(Not(""), first));
    EXPECT_EQ(
        two.observations["packStateOfHealthCandidates"],
        (Json::array(
            {{{"slot", 1}, {"raw", 9950}, {"candidatePercent", 99.5}, {"status", "unverifiedMeaningAndStride"}},
             {{"slot", 2}, {"raw", 10001}, {"candidatePercent", nullptr}, {"status", "unavailableOrOutOfRange"}}})));
    EXPECT_TRUE(two.fields.empty());
    for (const QByteArray& data : {bytes("02 26DE 27"), QByteArray(), bytes("FF")}) {
        const auto result = MercedesDecoder::inspectDid(profile, "020F", data);
        EXPECT_THAT(result.warnings, ElementsAre(Not(""), first, length));
        EXPECT_FALSE(result.observations.contains("packStateOfHealthCandidates"));
    }
}

} // namespace
} // namespace kelvara
