/*
 * Tests how MercedesDecoder::inspectDid turns raw array payloads into published fields, per-slot
 * observations and warnings, and how MercedesScanDecoder::arraySummary derives Min/Avg/Max summary
 * keys from a stored array. Each test builds a profile whose "layouts" object maps a DID to a list
 * of saved layouts, builds a payload byte by byte with the helpers below, and checks the result.
 * BMS40 arrays (0208 voltages, 0202 temperatures) are picked by count prefix and exact length.
 * BMS50 records (0208 cells, 0302/0304 capacities) are picked by a leading selector byte that must
 * match a layout's batteryTypeId. Malformed saved layouts throw FormatError, while bad payloads
 * only produce warnings and withheld fields.
 */
#include "brands/mercedes/mercedes_decoder.h"
#include "brands/mercedes/mercedes_scan_decoder.h"

#include "core/error.h"
#include "mercedes_decoder_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace kelvara {
namespace {

using test::append16;
using test::append32;
using test::bytes;
using test::mercedesProfile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

constexpr const char* kVoltages = "Cell Voltages (V)";
constexpr const char* kTemperatures = "Cell Temperatures (C)";
// The same withheld-array warning covers three causes: one out-of-range value, a repeated
// identity, or no valid slot at all.
constexpr const char* kVoltagesBlocked =
    "Cell Voltages (V) has no publishable array: invalid physical values, duplicate IDs or no valid readings.";
constexpr const char* kTemperaturesBlocked =
    "Cell Temperatures (C) has no publishable array: invalid physical values, duplicate IDs or no valid readings.";

// Wraps a DID-to-layout-list object into a BMS40 profile. Passing an empty object leaves the
// profile with no saved layouts.
Json bms40Arrays(Json layouts) {
    return mercedesProfile("BMS40", {}, {{"layouts", std::move(layouts)}});
}

// Both the container and structure IDs are fixed. The BMS40 evidence reports "C1" back as
// sourceContainerId.
Json arrayLayout(const char* id, int stride) {
    return Json{{"id", id}, {"stride", stride}, {"containerId", "C1"}, {"structureId", "S1"}};
}

// A BMS40 0208 payload: 4-byte count, then pack, cell and millivolts per slot.
QByteArray voltageArray(
    int count, const std::function<unsigned(int)>& millivolts,
    const std::function<int(int)>& cell = [](int i) { return i; }) {
    // Each slot is 4 bytes, so 96 slots plus the 4-byte count give 388 bytes, which matches a
    // stride-4 layout exactly. The default cell(i) = i keeps every cell ID distinct.
    QByteArray data;
    // The count is written as given, so a test can make it disagree with the number of slots that
    // follow.
    append32(data, static_cast<unsigned>(count));
    for (int i = 0; i < count; ++i) {
        data.append(char(1));
        data.append(static_cast<char>(cell(i)));
        append16(data, millivolts(i));
    }
    return data;
}

// A BMS40 0202 payload: 1-byte count, then pack, sensor, raw temperature and validity per slot.
QByteArray temperatureArray(const std::vector<std::pair<unsigned, int>>& entries) {
    // Each slot is 5 bytes, matching a stride-5 layout. Sensor IDs count up from 0, so they never
    // collide.
    QByteArray data;
    // The count fits in a single byte, so only short entry lists give a meaningful prefix.
    data.append(static_cast<char>(entries.size()));
    int sensor = 0;
    for (const auto& [raw, validity] : entries) {
        data.append(char(1));
        data.append(static_cast<char>(sensor++));
        append16(data, raw);
        data.append(static_cast<char>(validity));
    }
    return data;
}

// Collects each slot's status in payload order, for matching against ElementsAre.
std::vector<std::string> statuses(const MercedesDecodeResult& result) {
    std::vector<std::string> list;
    for (const Json& item : result.observations["arrayItems"]) {
        list.push_back(item["status"].get<std::string>());
    }
    return list;
}

TEST(MercedesDecoderArrays, bms40VoltageArrayPublishesOnlyWhatItsLayoutExplains) {
    const Json profile = bms40Arrays({{"0208", {arrayLayout("V96", 4)}}});
    struct Case {
        const char* name;
        QByteArray data;
        // The number of values expected in the published array. When the array is withheld, the
        // test also expects no field evidence.
        std::size_t published; // 0: withheld
        std::vector<std::string> warnings;
    };
    // 3700 mV is expected to decode as 3.7 V, as checked on the first published value.
    const auto flat = [](int) { return 3700u; };
    // Out-of-range and duplicate slots withhold the whole array, whereas an unavailable 0xFFFF
    // slot only drops that slot. Adding 2 bytes gives 390 bytes, and cutting 1 gives 387; neither
    // leaves whole 4-byte slots after the prefix, so no layout fits. The hex counts are
    // big-endian, so "00001001" is 4097.
    const Case cases[] = {
        {"96 valid cells", voltageArray(96, flat), 96, {}},
        {"one 0xFFFF slot",
         voltageArray(96, [](int i) { return i == 7 ? 0xFFFFu : 3700u; }),
         95,
         {"Cell Voltages (V) contains 1 unavailable/invalid-qualified slots; their original IDs remain in the "
          "capture."}},
        {"one 6.0 V slot", voltageArray(96, [](int i) { return i == 7 ? 6000u : 3700u; }), 0, {kVoltagesBlocked}},
        {"only unavailable entries", voltageArray(96, [](int) { return 0xFFFFu; }), 0, {kVoltagesBlocked}},
        {"duplicate pack and cell",
         voltageArray(96, flat, [](int i) { return i == 5 ? 4 : i; }),
         0,
         {kVoltagesBlocked}},
        {"no layout for the length",
         voltageArray(96, flat) + bytes("0000"),
         0,
         {"Array length does not select a unique saved template candidate; no stride is guessed."}},
        {"one byte short",
         voltageArray(96, flat).chopped(1),
         0,
         {"Array length does not select a unique saved template candidate; no stride is guessed."}},
        {"count prefix cut", bytes("000000"), 0, {"Incomplete array count prefix."}},
        {"count 0", bytes("00000000"), 0, {"Unavailable, empty or excessive array count."}},
        {"count 4097", bytes("00001001"), 0, {"Unavailable, empty or excessive array count."}},
        {"count far too large", bytes("FFFFFFFF"), 0, {"Unavailable, empty or excessive array count."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MercedesDecodeResult result = MercedesDecoder::inspectDid(profile, "0208", c.data);
        // Skips the first warning and compares only the warnings after it.
        EXPECT_EQ(std::vector<std::string>(result.warnings.begin() + 1, result.warnings.end()), c.warnings);
        if (c.published == 0) {
            EXPECT_FALSE(result.fields.contains(kVoltages));
            EXPECT_TRUE(result.fieldEvidence.empty());
            continue;
        }
        // One invalid slot leaves 95 values. The evidence then reports status
        // partialSourceLayoutMatched and arrayQuality.complete false, while expectedSlots stays
        // 96.
        ASSERT_EQ(result.fields[kVoltages].size(), c.published);
        EXPECT_DOUBLE_EQ(result.fields[kVoltages][0].get<double>(), 3.7);
        ASSERT_EQ(result.fieldEvidence.size(), 1u);
        const Json& evidence = result.fieldEvidence[0];
        EXPECT_EQ(evidence["status"], c.published == 96 ? "sourceLayoutMatched" : "partialSourceLayoutMatched");
        EXPECT_EQ(evidence["sourceContainerId"], "C1");
        EXPECT_EQ(evidence["expectedSlots"], 96);
        EXPECT_EQ(evidence["validSlots"], c.published);
        EXPECT_EQ(result.observations["arrayLayoutCandidate"], "V96");
        EXPECT_EQ(result.observations["arrayQuality"]["complete"], c.published == 96);
    }

    // cell(5) = 4 repeats slot 5's pack 1 / cell 4, so the sixth slot (index 5) is flagged.
    const auto duplicate = MercedesDecoder::inspectDid(profile, "0208",
                                                       voltageArray(96, flat, [](int i) { return i == 5 ? 4 : i; }));
    const Json& second = duplicate.observations["arrayItems"][5];
    // Slots are numbered from 1, so index 5 is slot 6. Its raw 3700 is in range, yet its value is
    // null because of the repeated identity.
    EXPECT_EQ(second, (Json{{"slot", 6},
                            {"packId", 1},
                            {"cellId", 4},
                            {"raw", 3700},
                            {"value", nullptr},
                            {"status", "duplicateIdentity"}}));
    // A 0xFFFF raw is kept in the observations, but its decoded value is null.
    const auto missing = MercedesDecoder::inspectDid(profile, "0208",
                                                     voltageArray(96, [](int i) { return i == 7 ? 0xFFFFu : 3700u; }));
    EXPECT_EQ(missing.observations["arrayItems"][7]["status"], "unavailableOrInvalid");
    EXPECT_EQ(missing.observations["arrayItems"][7]["value"], nullptr);
}

TEST(MercedesDecoderArrays, bms40LayoutsAreNeverGuessed) {
    const auto flat = [](int) { return 3700u; };
    const auto warning = "Array length does not select a unique saved template candidate; no stride is guessed.";
    // Two stride-4 layouts both fit 388 bytes exactly. The choice is ambiguous, so neither is
    // used.
    const Json twoAlike = bms40Arrays({{"0208", {arrayLayout("A", 4), arrayLayout("B", 4)}}});
    EXPECT_THAT(MercedesDecoder::inspectDid(twoAlike, "0208", voltageArray(96, flat)).warnings, Contains(warning));
    const Json none = bms40Arrays(Json::object());
    EXPECT_THAT(MercedesDecoder::inspectDid(none, "0208", voltageArray(96, flat)).warnings, Contains(warning));

    // Without identities the value is the slot's first two bytes; a count of 255 is fine on 0208.
    const Json plain = bms40Arrays({{"0208", {arrayLayout("P", 2)}}});
    QByteArray data;
    // 255 is accepted here, while the same value in 0202's one-byte count is treated as
    // unavailable.
    append32(data, 255);
    for (int i = 0; i < 255; ++i) {
        append16(data, 3600);
    }
    const auto result = MercedesDecoder::inspectDid(plain, "0208", data);
    ASSERT_EQ(result.fields[kVoltages].size(), 255u);
    EXPECT_EQ(result.observations["arrayItems"][0],
              (Json{{"slot", 1}, {"raw", 3600}, {"value", 3.6}, {"status", "valid"}}));
}

TEST(MercedesDecoderArrays, bms40TemperatureValidityByte) {
    const Json profile = bms40Arrays({{"0202", {arrayLayout("T", 5)}}});
    struct Case {
        const char* name;
        std::pair<unsigned, int> slot;
        const char* status;
        bool blocks;
    };
    // The observed values imply temperature = (raw − 80) / 2 °C: raw 80 gives 0.0, 130 gives 25.0
    // and 140 gives 30.0, so raw 320 gives 120.0 and raw 321 falls outside the accepted range.
    // Validity 1 is valid, and 0 or 255 only drop the slot. Validity 2 gets physicalRangeRejected
    // and withholds the whole array.
    const Case cases[] = {
        {"raw 80, validity 1", {80, 1}, "valid", false},
        {"raw 320, validity 1", {320, 1}, "valid", false},
        {"raw 321", {321, 1}, "unavailableOrInvalid", false},
        {"validity 0", {100, 0}, "unavailableOrInvalid", false},
        {"validity 255", {100, 255}, "unavailableOrInvalid", false},
        {"validity 2", {100, 2}, "physicalRangeRejected", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid first slot is always present, so the array can still be published when the
        // second slot is merely dropped.
        const auto result = MercedesDecoder::inspectDid(profile, "0202", temperatureArray({{100, 1}, c.slot}));
        EXPECT_THAT(statuses(result), ElementsAre("valid", c.status));
        EXPECT_EQ(result.fields.contains(kTemperatures), !c.blocks);
        // The raw validity byte is recorded even when the slot is rejected.
        EXPECT_EQ(result.observations["arrayItems"][1]["validityRaw"], c.slot.second);
        if (c.blocks) {
            EXPECT_THAT(result.warnings, Contains(kTemperaturesBlocked));
        }
    }
    const auto zero = MercedesDecoder::inspectDid(profile, "0202", temperatureArray({{80, 1}}));
    EXPECT_EQ(zero.fields[kTemperatures], Json::array({0.0}));
    EXPECT_EQ(zero.observations["arrayItems"][0], (Json{{"slot", 1},
                                                        {"packId", 1},
                                                        {"sensorId", 0},
                                                        {"raw", 80},
                                                        {"value", 0.0},
                                                        {"validityRaw", 1},
                                                        {"status", "valid"}}));

    // An empty list yields just a zero count byte. Overwriting it with 255 tests the unavailable
    // count without any slots.
    QByteArray unavailableCount = temperatureArray({});
    unavailableCount[0] = char(255);
    EXPECT_THAT(MercedesDecoder::inspectDid(profile, "0202", unavailableCount).warnings,
                Contains("Unavailable, empty or excessive array count."));
    // With no bytes at all, even the one-byte count is missing.
    EXPECT_THAT(MercedesDecoder::inspectDid(profile, "0202", QByteArray()).warnings,
                Contains("Incomplete array count prefix."));
}

TEST(MercedesDecoderArrays, savedLayoutsOfTheWrongShapeRaise) {
    const auto flat = [](int) { return 3700u; };
    struct Case {
        const char* name;
        Json layouts;
        QByteArray data;
    };
    // A stride of 4.0 is a float, not an integer. In the "not a list" case the braces build a JSON
    // object for the DID rather than an array of layouts. Stride 1 cannot hold a 2-byte value even
    // though 4 + 2×1 bytes fits its length exactly. Stride 0 with count 2 is rejected as well.
    const Case cases[] = {
        {"stride not an integer", {{"0208", {{{"id", "X"}, {"stride", 4.0}}}}}, voltageArray(2, flat)},
        {"stride missing", {{"0208", {{{"id", "X"}}}}}, voltageArray(2, flat)},
        {"layouts not a list", {{"0208", {{"id", "X"}, {"stride", 4}}}}, voltageArray(2, flat)},
        {"stride too short for a value", {{"0208", {arrayLayout("X", 1)}}}, bytes("00000002 0102")},
        {"stride 0", {{"0208", {arrayLayout("X", 0)}}}, bytes("00000002")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A broken saved layout throws instead of returning warnings like bad payload data does.
        EXPECT_THROW(MercedesDecoder::inspectDid(bms40Arrays(c.layouts), "0208", c.data), FormatError);
    }
}

// BMS50 cell records: module, cell, qualifier and millivolts; 24 records of 12 per module.
Json bms50VoltageLayout(int itemsPerModule = 12, int count = 24) {
    // One header byte (the selector) plus 24 records of 5 bytes gives 121 bytes, the only length
    // this layout accepts. Records are grouped per module in runs of itemsPerModule. Voltage raws
    // of 65534 and 65535 are marked unavailable.
    return Json{{"id", "EB41x-cells"},
                {"batteryTypeId", 1},
                {"headerBytes", 1},
                {"count", count},
                {"stride", 5},
                {"itemsPerModule", itemsPerModule},
                {"moduleIteratorId", "MI1"},
                {"structureId", "ST1"},
                {"fields",
                 {{{"field", "Module_Number"}, {"byte", 0}, {"bit_length", 8}},
                  {{"field", "Cell_Number_in_Module"}, {"byte", 1}, {"bit_length", 8}},
                  {{"field", "Signal_Qualifier"}, {"byte", 2}, {"bit_length", 8}},
                  {{"field", "Voltage"},
                   {"byte", 3},
                   {"bit_length", 16},
                   {"special_values", {{{"lower", 65534}, {"upper", 65535}}}}}}}};
}

struct CellRecord {
    int module;
    int cell;
    int qualifier;
    unsigned millivolts;
};

std::vector<CellRecord> twoModules() {
    std::vector<CellRecord> records;
    for (int i = 0; i < 24; ++i) {
        // Records 0–11 are module 1 and records 12–23 are module 2, each with cells 1–12,
        // qualifier 0 and 3650 mV.
        records.push_back({i / 12 + 1, i % 12 + 1, 0, 3650});
    }
    return records;
}

// Writes the selector byte, then each record's module, cell and qualifier bytes followed by its
// 16-bit millivolts.
QByteArray cellRecords(int selector, const std::vector<CellRecord>& records) {
    QByteArray data;
    data.append(static_cast<char>(selector));
    for (const CellRecord& r : records) {
        data.append(static_cast<char>(r.module));
        data.append(static_cast<char>(r.cell));
        data.append(static_cast<char>(r.qualifier));
        append16(data, r.millivolts);
    }
    return data;
}

TEST(MercedesDecoderModuleRecords, bms50CellRecordsWithQualifiersAndModuleGroups) {
    const auto profileWith = [](Json layout) {
        return mercedesProfile("BMS50", {}, {{"layouts", {{"0208", {std::move(layout)}}}}});
    };
    const Json profile = profileWith(bms50VoltageLayout());
    struct Case {
        const char* name;
        Json profile;
        std::function<void(std::vector<CellRecord>&)> change;
        std::size_t published; // 0: withheld
        const char* changedStatus;
    };
    // Qualifier 0 is valid, 50 drops only its slot, and 7 is unknown and withholds the array.
    // Setting r[3].cell to 3 repeats r[2]'s module 1 / cell 3 identity. Setting r[20].module to 3
    // puts a foreign module into the second group. The repeat case rewrites records 12–23 as
    // module 1, cells 13–24, so both groups claim module 1. With 10 items per module the groups
    // are 0–9, 10–19 and 20–23, so the last group is short.
    const Case cases[] = {
        {"all valid", profile, [](auto&) {}, 24, "valid"},
        {"qualifier 50", profile, [](auto& r) { r[3].qualifier = 50; }, 23, "unavailableOrInvalidQualifier"},
        {"special value", profile, [](auto& r) { r[3].millivolts = 0xFFFE; }, 23, "unavailableOrInvalidQualifier"},
        {"qualifier 7", profile, [](auto& r) { r[3].qualifier = 7; }, 0, "unknownQualifier"},
        {"6.0 V", profile, [](auto& r) { r[3].millivolts = 6000; }, 0, "physicalRangeRejected"},
        {"duplicate cell", profile, [](auto& r) { r[3].cell = 3; }, 0, "duplicateIdentity"},
        {"second group mixes modules", profile, [](auto& r) { r[20].module = 3; }, 0, "moduleGroupingMismatch"},
        {"second group repeats the first", profile,
         [](auto& r) {
             for (std::size_t i = 12; i < 24; ++i) {
                 r[i].module = 1;
                 r[i].cell = static_cast<int>(i) + 1;
             }
         },
         0, "moduleGroupingMismatch"},
        {"partial last group", profileWith(bms50VoltageLayout(10)), [](auto&) {}, 0, "moduleGroupingMismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CellRecord> records = twoModules();
        c.change(records);
        const MercedesDecodeResult result = MercedesDecoder::inspectDid(c.profile, "0208", cellRecords(1, records));
        EXPECT_EQ(result.observations["batteryTypeId"], 1);
        EXPECT_EQ(result.observations["selectedSourceLayout"], "EB41x-cells");
        EXPECT_EQ(result.observations["layoutSelectionStatus"], "selectorAndExactSourceIteratorLengthMatched");
        const std::string name = c.name;
        // Picks the index of a record each case affected. Most cases change record 3.
        const std::size_t changed = name == "second group mixes modules"       ? 20
                                    : name == "second group repeats the first" ? 15
                                    : name == "partial last group"             ? 22
                                                                               : 3;
        EXPECT_EQ(result.observations["arrayItems"][changed]["status"], c.changedStatus);
        if (c.published == 0) {
            EXPECT_FALSE(result.fields.contains(kVoltages));
            EXPECT_THAT(result.warnings, Contains(kVoltagesBlocked));
        } else {
            EXPECT_EQ(result.fields[kVoltages].size(), c.published);
            // For BMS50 the evidence's sourceContainerId comes from the layout's moduleIteratorId.
            EXPECT_EQ(result.fieldEvidence.at(0)["sourceContainerId"], "MI1");
        }
    }

    std::vector<CellRecord> records = twoModules();
    records[3].millivolts = 0xFFFE;
    const auto special = MercedesDecoder::inspectDid(profile, "0208", cellRecords(1, records));
    // An item keeps every raw field under its layout name, names the field that hit a special
    // value, and copies module and cell numbers into moduleId and cellId.
    EXPECT_EQ(special.observations["arrayItems"][3], (Json{{"slot", 4},
                                                           {"Module_Number", 1},
                                                           {"Cell_Number_in_Module", 4},
                                                           {"Signal_Qualifier", 0},
                                                           {"Voltage", 0xFFFE},
                                                           {"unavailableField", "Voltage"},
                                                           {"moduleId", 1},
                                                           {"cellId", 4},
                                                           {"raw", 0xFFFE},
                                                           {"value", nullptr},
                                                           {"status", "unavailableOrInvalidQualifier"}}));

    // Groups of 10 over two modules of 12: the first group passes, the second mixes modules 1
    // and 2, and the last holds only 4 records.
    const auto partial = MercedesDecoder::inspectDid(profileWith(bms50VoltageLayout(10)), "0208",
                                                     cellRecords(1, twoModules()));
    // Index 9 ends the first group (all module 1). Indices 10–19 hold two module-1 and eight
    // module-2 records. Index 23 lies in the final 4-record group.
    const Json& items = partial.observations["arrayItems"];
    EXPECT_EQ(items[9]["status"], "valid");
    EXPECT_EQ(items[10]["status"], "moduleGroupingMismatch");
    EXPECT_EQ(items[10]["value"], nullptr);
    EXPECT_EQ(items[23]["status"], "moduleGroupingMismatch");
}

TEST(MercedesDecoderModuleRecords, bms50SelectorAndLayoutMustMatch) {
    const Json profile = mercedesProfile("BMS50", {}, {{"layouts", {{"0208", {bms50VoltageLayout()}}}}});
    struct Case {
        const char* name;
        QByteArray data;
        const char* warning;
    };
    // Selectors 0 and 4, and an empty payload, match no known battery type. Selector 2 is known
    // but has no saved 0208 layout, which gives a different warning. One extra byte makes 122
    // bytes against the 121 the layout requires.
    const Case cases[] = {
        {"selector 0", cellRecords(0, twoModules()), "BMS50 array/capacity selector has no saved battery type."},
        {"selector 4", cellRecords(4, twoModules()), "BMS50 array/capacity selector has no saved battery type."},
        {"empty", QByteArray(), "BMS50 array/capacity selector has no saved battery type."},
        {"selector without layout", cellRecords(2, twoModules()),
         "BMS50 0208 selector and exact payload length do not match a saved module iterator."},
        {"one byte more", cellRecords(1, twoModules()) + bytes("00"),
         "BMS50 0208 selector and exact payload length do not match a saved module iterator."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = MercedesDecoder::inspectDid(profile, "0208", c.data);
        // Requires exactly two warnings: a non-empty first one and then the selection warning.
        EXPECT_THAT(result.warnings, ElementsAre(Not(""), c.warning));
        EXPECT_TRUE(result.fields.empty());
    }

    Json pastRecord = bms50VoltageLayout();
    // A 16-bit field at byte 4 would need bytes 4 and 5, past the end of a 5-byte record.
    pastRecord["fields"][3]["byte"] = 4;
    EXPECT_THROW(MercedesDecoder::inspectDid(mercedesProfile("BMS50", {}, {{"layouts", {{"0208", {pastRecord}}}}}),
                                             "0208", cellRecords(1, twoModules())),
                 FormatError);
    Json noGroups = bms50VoltageLayout();
    // Zero items per module cannot form any group and is rejected as a layout error.
    noGroups["itemsPerModule"] = 0;
    EXPECT_THROW(MercedesDecoder::inspectDid(mercedesProfile("BMS50", {}, {{"layouts", {{"0208", {noGroups}}}}}),
                                             "0208", cellRecords(1, twoModules())),
                 FormatError);
}

// BMS50 capacity records: module number, capacity in As (32 bits), quality in tenths (16 bits).
Json bms50CapacityLayout(const char* did, int batteryTypeId) {
    // 0304 records are 7 bytes (module, 32-bit capacity, 16-bit quality). 0302 records are 5 bytes
    // (module, 32-bit capacity).
    const bool current = std::string(did) == "0304";
    Json fields = {{{"field", "Module_Number"}, {"byte", 0}, {"bit_length", 8}},
                   {{"field", current ? "Current_absolute_capacity" : "Initial_Battery_Capacity_Module"},
                    {"byte", 1},
                    {"bit_length", 32}}};
    if (current) {
        fields.push_back({{"field", "Current_capacity_quality"}, {"byte", 5}, {"bit_length", 16}});
    }
    return Json{
        {"id", std::string("cap-") + did}, {"batteryTypeId", batteryTypeId}, {"headerBytes", 1},    {"count", 3},
        {"stride", current ? 7 : 5},       {"moduleIteratorId", "MI"},       {"structureId", "ST"}, {"fields", fields}};
}

QByteArray capacityRecords(int selector, const std::vector<std::tuple<int, unsigned, unsigned>>& records,
                           bool current) {
    QByteArray data;
    data.append(static_cast<char>(selector));
    // The quality value is written only for 0304 payloads and ignored otherwise.
    for (const auto& [module, capacity, quality] : records) {
        data.append(static_cast<char>(module));
        append32(data, capacity);
        if (current) {
            append16(data, quality);
        }
    }
    return data;
}

TEST(MercedesDecoderModuleRecords, bms50CapacityRecords) {
    // Selector 3 reports capacityScope "string", and selectors 1 and 2 report "module". Each pass
    // saves a layout whose batteryTypeId equals the selector.
    for (int selector : {1, 2, 3}) {
        SCOPED_TRACE(selector);
        const Json profile = mercedesProfile("BMS50", {},
                                             {{"layouts", {{"0304", {bms50CapacityLayout("0304", selector)}}}}});
        const auto result = MercedesDecoder::inspectDid(
            profile, "0304", capacityRecords(selector, {{1, 180000, 950}, {2, 0, 950}, {3, 180000, 1001}}, true));
        EXPECT_EQ(result.observations["capacityScope"], selector == 3 ? "string" : "module");
        const Json& items = result.observations["capacityItems"];
        ASSERT_EQ(items.size(), 3u);
        // 180000 As / 3600 gives 50.0 Ah, and quality 950 tenths gives 95.0 %.
        EXPECT_EQ(items[0], (Json{{"slot", 1},
                                  {"Module_Number", 1},
                                  {"Current_absolute_capacity", 180000},
                                  {"Current_capacity_quality", 950},
                                  {"moduleId", 1},
                                  {"qualityPercent", 95.0},
                                  {"capacityAs", 180000},
                                  {"capacityAh", 50.0},
                                  {"status", "valid"}}));
        // A capacity of 0 makes the slot unavailable, with a null capacityAs.
        EXPECT_EQ(items[1]["status"], "unavailableOrInvalid");
        EXPECT_EQ(items[1]["capacityAs"], nullptr);
        // Quality 1001 decodes to 100.1 %, which is still reported but marks the slot
        // unavailableOrInvalid.
        EXPECT_EQ(items[2]["status"], "unavailableOrInvalid");
        EXPECT_DOUBLE_EQ(items[2]["qualityPercent"].get<double>(), 100.1);
        EXPECT_EQ(result.fieldEvidence.at(0), (Json{{"did", "0304"},
                                                    {"layoutId", "cap-0304"},
                                                    {"sourceModuleIteratorId", "MI"},
                                                    {"sourceStructureId", "ST"},
                                                    {"unit", "As"},
                                                    {"conversionToAh", "As/3600"},
                                                    {"vehicleValidated", false}}));
        EXPECT_TRUE(result.observations.contains("relativeCapacityCandidatePercent")); // single fields read on
    }

    const Json initial = mercedesProfile("BMS50", {}, {{"layouts", {{"0302", {bms50CapacityLayout("0302", 1)}}}}});
    // The second record repeats module 1 and is marked unavailableOrInvalid, while the first
    // occurrence stays valid.
    const auto repeated = MercedesDecoder::inspectDid(
        initial, "0302", capacityRecords(1, {{1, 180000, 0}, {1, 180000, 0}, {2, 99, 0}}, false));
    const Json& items = repeated.observations["capacityItems"];
    EXPECT_EQ(items[0]["status"], "valid");
    EXPECT_EQ(items[1]["status"], "unavailableOrInvalid");
    EXPECT_EQ(items[2]["status"], "valid"); // BMS50 has no lower capacity bound but 0
    EXPECT_EQ(repeated.observations["capacityScope"], "module");
}

class MercedesArraySummary : public ::testing::Test {
protected:
    // The fixture's profile has a stride-4 layout for 0208 and a stride-5 layout for 0202, so
    // 4-cell voltage arrays and short temperature arrays both fit.
    MercedesScanDecoder scan{bms40Arrays({{"0208", {arrayLayout("V", 4)}}, {"0202", {arrayLayout("T", 5)}}})};

    void readVoltages(const std::function<unsigned(int)>& millivolts) {
        // Decodes a 4-cell voltage array and stores it under 0208. arraySummary then reads from
        // the most recently stored decode, as the later partial case shows.
        scan.store("0208", MercedesDecoder::inspectDid(scan.profile(), "0208", voltageArray(4, millivolts)));
    }
};

TEST_F(MercedesArraySummary, comparesExtremaWithinTolerance) {
    // Cells of 3.64, 3.65, 3.66 and 3.69 V average 3.66 V, and their maximum matches the given
    // 3.69.
    readVoltages([](int i) { return std::vector<unsigned>{3640, 3650, 3660, 3690}[static_cast<std::size_t>(i)]; });
    struct Case {
        double summaryMinimum;
        bool warns;
    };
    // The array minimum is 3.64. Differences of 0.04 and 0.045 V pass, while 0.06 and 0.0501 V
    // warn, putting the tolerance near 0.05 V.
    for (const Case c : {Case{3.600, false}, Case{3.700, true}, Case{3.595, false}, Case{3.5899, true}}) {
        SCOPED_TRACE(c.summaryMinimum);
        MercedesDecodeResult final;
        final.fields["Min Cell Voltage"] = c.summaryMinimum;
        final.fields["Max Cell Voltage"] = 3.69;
        scan.arraySummary(final, "0208");
        // A summary value that is already present is kept, and only the missing average is added.
        // That is why exactly one evidence entry is expected.
        EXPECT_EQ(final.fields["Min Cell Voltage"], c.summaryMinimum);
        EXPECT_NEAR(final.fields["Avg Cell Voltage"].get<double>(), 3.66, 1e-9);
        ASSERT_EQ(final.fieldEvidence.size(), 1u);
        EXPECT_EQ(final.fieldEvidence[0], (Json{{"did", "0208"},
                                                {"reportKey", "Avg Cell Voltage"},
                                                {"source", "completeValidArraySummary"},
                                                {"vehicleValidated", false}}));
        if (c.warns) {
            EXPECT_THAT(final.warnings,
                        ElementsAre("0208 full array extrema differ from the matching summary DID; values may have "
                                    "changed between reads or the selected layout needs validation."));
        } else {
            EXPECT_TRUE(final.warnings.empty());
        }
    }
}

TEST_F(MercedesArraySummary, fillsSummaryKeysOnlyFromCompleteArrays) {
    // 3.64, 3.65, 3.66 and 3.67 V give a minimum of 3.64, an average of 3.655 and a maximum of
    // 3.67. Each of the three keys gets one evidence entry.
    readVoltages([](int i) { return 3640u + 10u * static_cast<unsigned>(i); });
    MercedesDecodeResult final;
    scan.arraySummary(final, "0208");
    EXPECT_NEAR(final.fields["Min Cell Voltage"].get<double>(), 3.64, 1e-9);
    EXPECT_NEAR(final.fields["Avg Cell Voltage"].get<double>(), 3.655, 1e-9);
    EXPECT_NEAR(final.fields["Max Cell Voltage"].get<double>(), 3.67, 1e-9);
    EXPECT_EQ(final.fieldEvidence.size(), 3u);
    EXPECT_TRUE(final.warnings.empty());

    // Slot 2 is dropped, so the array is incomplete and arraySummary adds nothing.
    readVoltages([](int i) { return i == 2 ? 0xFFFFu : 3650u; }); // published, but not complete
    MercedesDecodeResult partial;
    scan.arraySummary(partial, "0208");
    EXPECT_TRUE(partial.fields.empty());

    MercedesDecodeResult noArray;
    // Nothing has been stored for 0202 yet, so there is no array to summarize.
    scan.arraySummary(noArray, "0202");
    EXPECT_TRUE(noArray.fields.empty());

    // Raw 130 and 140 decode to 25.0 and 30.0 °C. The missing minimum is filled in, and the given
    // maximum is kept without a warning.
    scan.store("0202", MercedesDecoder::inspectDid(scan.profile(), "0202", temperatureArray({{130, 1}, {140, 1}})));
    MercedesDecodeResult temperatures;
    temperatures.fields["Max Temperature"] = 32.0; // array maximum 30.0: within 2 degrees
    scan.arraySummary(temperatures, "0202");
    EXPECT_EQ(temperatures.fields["Min Temperature"], 25.0);
    EXPECT_EQ(temperatures.fields["Max Temperature"], 32.0);
    EXPECT_TRUE(temperatures.warnings.empty());
}

} // namespace
} // namespace kelvara
