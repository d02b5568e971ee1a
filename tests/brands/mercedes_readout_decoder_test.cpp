/*
 * Tests the Mercedes readout decoder in two stages: choosing read rules from a plan by matching
 * the unit's identity replies against masked variant patterns, then decoding reply bytes into
 * fields, observations, per-field evidence and warnings. The helpers build plan JSON with
 * permissive defaults and pass it through the typed records' fromJson, so the decoder sees what a
 * parsed plan would hold. Selected rules come back as their JSON, which lets later checks read
 * keys such as kind, reason and variants. Most tests are case tables under SCOPED_TRACE, and
 * malformed plans are expected to throw FormatError rather than decode anything.
 */
#include "brands/mercedes/mercedes_readout_decoder.h"

#include "core/error.h"
#include "mercedes_decoder_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara {
namespace {

using test::bytes;
using ::testing::ElementsAre;

// Reason given to a rule whose applicable variants disagree; it appears both as the rule's
// "reason" and as the decode warning.
constexpr const char* kAmbiguous = "Variant applicability or source layouts are ambiguous.";

// The decoder on plan JSON, as the plan's typed records parse it, and its rules as the records keep them.
std::vector<Json> select(const Json& group, const std::map<std::string, QByteArray>& identity,
                         bool allowFamilyFallback = false) {
    std::vector<Json> rules;
    for (const MercedesReadRule& rule :
         MercedesReadoutDecoder::select(MercedesReadoutGroup::fromJson(group), identity, allowFamilyFallback)) {
        // The JSON form is kept so tests can assert on keys the merge added or dropped.
        rules.push_back(rule.json);
    }
    return rules;
}

MercedesReadoutValues decode(const Json& rule, QByteArrayView data) {
    return MercedesReadoutDecoder::decode(MercedesReadRule::fromJson(rule), data);
}

// The default mask compares the first five bytes and ignores the last two, so a reply "62 F1 00 00
// A0 13 07" matches while one with 90 in the fifth byte does not.
Json f100Match(const char* value = "62 F1 00 00 A0 00 00", const char* mask = "FF FF FF FF FF 00 00") {
    return Json{{"did", "F100"}, {"value", value}, {"mask", mask}};
}

// The source field name is "SRC_" plus the key, and the wide default range keeps range checks from
// rejecting values; extra keys are merged last and overwrite the defaults.
Json field(const char* key, int offset, int bits, double factor = 1, double add = 0, double min = -1e9,
           double max = 1e9, Json extra = Json::object()) {
    Json f = {{"key", key},       {"field", std::string("SRC_") + key},
              {"offset", offset}, {"bits", bits},
              {"factor", factor}, {"add", add},
              {"min", min},       {"max", max}};
    for (const auto& [k, v] : extra.items()) {
        f[k] = v;
    }
    return f;
}

// Extra keys such as kind, responseId or selector are set on the read itself, beside did and
// fields.
Json read(const char* did, Json fields, Json extra = Json::object()) {
    Json r = {{"did", did}, {"fields", std::move(fields)}};
    for (const auto& [k, v] : extra.items()) {
        r[k] = v;
    }
    return r;
}

Json variant(const char* name, Json matches, Json reads) {
    return Json{{"name", name}, {"matches", std::move(matches)}, {"reads", std::move(reads)}};
}

// Defaults describe one BMS50 group; extra can add group-level keys such as bmsFamily.
Json group(Json variants, Json extra = Json::object()) {
    Json g = {{"platforms", {"mma"}}, {"module", "BMS50"},  {"source", {{"export", "E1"}}},
              {"gateway", "0x1010"},  {"target", "0x1061"}, {"variants", std::move(variants)}};
    for (const auto& [k, v] : extra.items()) {
        g[k] = v;
    }
    return g;
}

// Identity map in which the unit answered F100 only.
std::map<std::string, QByteArray> f100(const char* reply) {
    return {{"F100", bytes(reply)}};
}

std::vector<std::string> dids(const std::vector<Json>& rules) {
    std::vector<std::string> list;
    for (const Json& rule : rules) {
        list.push_back(rule["did"].get<std::string>());
    }
    return list;
}

TEST(MercedesReadoutSelect, variantMatchingUnderMasks) {
    const Json g = group(
        Json::array({variant("EB41x", Json::array({f100Match()}), Json::array({read("0203", Json::array())}))}));
    struct Case {
        const char* name;
        std::map<std::string, QByteArray> identity;
        bool applies;
    };
    // Length must match exactly: both a six- and an eight-byte reply fail against the seven-byte
    // mask even though their compared bytes agree.
    const Case cases[] = {
        {"masked bytes differ", f100("62 F1 00 00 A0 13 07"), true},
        {"compared byte differs", f100("62 F1 00 00 90 13 07"), false},
        {"six bytes", f100("62 F1 00 00 A0 13"), false},
        {"eight bytes", f100("62 F1 00 00 A0 13 07 00"), false},
        {"no F100", {{"F190", bytes("62F190")}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each variant holds one read, so one rule means the variant applied and none means it did
        // not.
        EXPECT_EQ(select(g, c.identity).size(), c.applies ? 1u : 0u);
    }

    // A match for a DID the unit did not answer is ignored; one for F154 alone is not enough.
    const Json f154Only = group(
        Json::array({variant("F154 only", {{{"did", "F154"}, {"value", "62F154"}, {"mask", "FFFFFF"}}},
                             Json::array({read("0203", Json::array())}))}));
    // F100 answered but not covered by the variant's matches, plus a matching F154 reply.
    std::map<std::string, QByteArray> both = f100("62 F1 00 00 A0 13 07");
    both["F154"] = bytes("62F154");
    EXPECT_TRUE(select(f154Only, both).empty());
    const Json withVin = group(
        Json::array({variant("with VIN", {f100Match(), {{"did", "F190"}, {"value", "00"}, {"mask", "FF"}}},
                             Json::array({read("0203", Json::array())}))}));
    // The F190 pattern is skipped because no F190 reply exists, so the F100 match alone decides.
    EXPECT_EQ(select(withVin, f100("62 F1 00 00 A0 13 07")).size(), 1u);
}

TEST(MercedesReadoutSelect, rulesOfApplicableVariantsInFirstSeenOrder) {
    const Json fieldsA = Json::array({field("Voltage", 0, 16, 0.1)});
    const Json fieldsB = Json::array({field("Voltage", 0, 16, 0.01)});
    // A and B both match the reply; C's fifth byte B0 differs from A0, so 0101 never appears.
    const Json g = group(
        {variant("A", Json::array({f100Match()}),
                 {read("0206", fieldsA), read("012F", fieldsA), read("0203", fieldsA)}),
         variant("B", Json::array({f100Match()}),
                 {read("012F", fieldsA, {{"responseId", "other"}}), read("0203", fieldsB)}),
         variant("C", Json::array({f100Match("62 F1 00 00 B0 00 00")}), Json::array({read("0101", fieldsA)}))});
    const std::vector<Json> rules = select(g, f100("62 F1 00 00 A0 13 07"));
    // Order follows the first variant that names each DID; B contributes no new DID.
    ASSERT_THAT(dids(rules), ElementsAre("0206", "012F", "0203"));
    // 0206 is missing from B, 0203 decodes differently: both become raw; 012F agrees in its decoding.
    EXPECT_EQ(rules[0]["kind"], "raw");
    EXPECT_EQ(rules[0]["reason"], kAmbiguous);
    EXPECT_FALSE(rules[1].contains("kind"));
    // Keys outside the decoding, such as responseId, do not cause ambiguity.
    EXPECT_FALSE(rules[1].contains("responseId")); // a copy of the first variant's rule
    EXPECT_EQ(rules[2]["kind"], "raw");
    // Group-level module and source are copied onto each selected rule, and variants lists every
    // applicable variant that holds the DID.
    EXPECT_EQ(rules[1]["module"], "BMS50");
    EXPECT_EQ(rules[1]["source"], (Json{{"export", "E1"}}));
    EXPECT_EQ(rules[1]["variants"], Json::array({"A", "B"}));
    // Only rules selected through family fallback carry an applicability tag.
    EXPECT_FALSE(rules[1].contains("applicability"));
    // A raw rule decodes to its reason as the only warning and yields no fields.
    EXPECT_THAT(decode(rules[2], bytes("0FA0")).warnings, ElementsAre(kAmbiguous));
    EXPECT_TRUE(decode(rules[2], bytes("0FA0")).fields.empty());
}

TEST(MercedesReadoutSelect, familyFallback) {
    // Neither variant matches directly: their fifth bytes B0 and C0 differ from the reply's A0.
    const Json g = group(
        {variant("A", Json::array({f100Match("62 F1 00 00 B0 00 00")}), Json::array({read("0203", Json::array())})),
         variant("B", Json::array({f100Match("62 F1 00 00 C0 00 00")}), Json::array({read("0203", Json::array())}))},
        {{"bmsFamily", "BMS50"}});
    const auto rules = select(g, f100("62 F1 00 00 A0 13 07"), true);
    ASSERT_EQ(rules.size(), 1u);
    // The fallback rule is marked so a caller knows the response itself must be checked before
    // use.
    EXPECT_EQ(rules[0]["applicability"], "familyConsensusRequiresValidResponse");
    EXPECT_EQ(rules[0]["variants"], Json::array({"A", "B"}));
    // Without allowFamilyFallback, no match means no rules.
    EXPECT_TRUE(select(g, f100("62 F1 00 00 A0 13 07")).empty());
    // The fourth byte 01 differs where both variants expect 00, so fallback also gives nothing.
    EXPECT_TRUE(select(g, f100("62 F1 00 01 A0 13 07"), true).empty());
    // A short reply fails the length check, and fallback does not relax it.
    EXPECT_TRUE(select(g, f100("62 F1 00 00 A0 13"), true).empty());
    const Json noFamily = group(g["variants"]);
    // The same variants without bmsFamily never fall back.
    EXPECT_TRUE(select(noFamily, f100("62 F1 00 00 A0 13 07"), true).empty());
}

TEST(MercedesReadoutSelect, malformedPlansRaise) {
    const auto identity = f100("62 F1 00 00 A0 13 07");
    // "G" is not a hex digit, so the match value fails to parse.
    EXPECT_THROW(select(group(Json::array({variant("A", Json::array({f100Match("62 G1")}), Json::array())})), identity),
                 FormatError);
    // Missing matches, missing reads and variants given as an object instead of an array are each
    // format errors.
    EXPECT_THROW(select(group({{{"name", "no matches"}, {"reads", Json::array()}}}), identity), FormatError);
    EXPECT_THROW(select(group({{{"name", "no reads"}, {"matches", Json::array({f100Match()})}}}), identity),
                 FormatError);
    EXPECT_THROW(select(group(Json::object()), identity), FormatError);
    // Spaces are dropped before digits are paired and lower case is accepted, so "6 2F1" gives two
    // bytes and "62 f1 0" gives three.
    EXPECT_EQ(MercedesReadoutDecoder::hex("62 f1 0"), bytes("62F100"));
    EXPECT_EQ(MercedesReadoutDecoder::hex("6 2F1"), bytes("62F1"));
    // A non-object input maps to an empty object rather than throwing.
    EXPECT_EQ(MercedesReadoutDecoder::map(Json::array({1})), Json::object());
}

// Shapes a rule as selection would leave it, so evidence tests can see module, source, variants,
// responseId and serviceId copied through.
Json rule(Json fields, Json extra = Json::object()) {
    Json r = read("0101", std::move(fields), std::move(extra));
    r["module"] = "BMS50";
    r["source"] = "S";
    r["variants"] = {"A"};
    r["responseId"] = "RID";
    r["serviceId"] = "SID";
    return r;
}

TEST(MercedesReadoutDecode, plainFields) {
    struct Case {
        const char* name;
        Json field;
        QByteArray data;
        std::optional<double> value;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"signed 0xFFFE times 0.1",
         field("Current", 0, 16, 0.1, 0, -10, 10, {{"signed", true}}),
         bytes("FFFE"),
         -0.2,
         {}},
        {"unsigned 0xFFFE times 0.1", field("Current", 0, 16, 0.1, 0, -1e9, 1e9), bytes("FFFE"), 6553.4, {}},
        {"little endian", field("Voltage", 0, 16, 0.1, 0, 0, 1500, {{"littleEndian", true}}), bytes("A00F"), 400.0, {}},
        {"12 bits ignore the neighbouring bits", field("Raw", 0, 12), bytes("F001"), 1.0, {}},
        {"signed 12 bits", field("Raw", 0, 12, 1, 0, -1e9, 1e9, {{"signed", true}}), bytes("0FFF"), -1.0, {}},
        {"32 bits signed", field("Raw", 1, 32, 1, 0, -1e12, 1e12, {{"signed", true}}), bytes("00 FFFFFFFF"), -1.0, {}},
        {"invalid pair",
         field("Voltage", 0, 16, 0.1, 0, 0, 1500, {{"invalid", {{65534, 65535}, "skip"}}}),
         bytes("FFFF"),
         std::nullopt,
         {}},
        {"below min",
         field("Voltage", 0, 16, 0.1, 0, 100, 1500),
         bytes("0001"),
         std::nullopt,
         {"Voltage: unavailable or outside the source/report range."}},
        {"add and factor", field("Temp", 0, 8, 0.5, -40, -40, 120), bytes("64"), 10.0, {}},
        {"beyond the data", field("Voltage", 1, 16), bytes("0FA0"), std::nullopt, {"Voltage: incomplete response."}},
        {"support bit clear",
         field("Voltage", 1, 16, 1, 0, -1e9, 1e9, {{"supportBit", 2}}),
         bytes("FB 0FA0"),
         std::nullopt,
         {}},
        {"support bit set",
         field("Voltage", 1, 16, 1, 0, -1e9, 1e9, {{"supportBit", 2}}),
         bytes("04 0FA0"),
         4000.0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = decode(rule(Json::array({c.field})), c.data);
        EXPECT_EQ(values.warnings, c.warnings);
        const std::string key = c.field["key"];
        if (c.value) {
            ASSERT_TRUE(values.fields.contains(key));
            EXPECT_NEAR(values.fields[key].get<double>(), *c.value, 1e-9);
        } else {
            EXPECT_FALSE(values.fields.contains(key));
            // A field that yields no value leaves no evidence entry behind.
            EXPECT_TRUE(values.fieldEvidence.empty());
        }
    }

    const auto values = decode(
        rule(Json::array({field("Current", 0, 16, 0.1, 0, -10, 10, {{"signed", true}, {"unit", "A"}})})),
        bytes("FFFE"));
    // Observations describe the read itself, and vehicleValidated stays false.
    EXPECT_EQ(
        values.observations,
        (Json{
            {"module", "BMS50"}, {"did", "0101"}, {"variants", {"A"}}, {"source", "S"}, {"vehicleValidated", false}}));
    ASSERT_EQ(values.fieldEvidence.size(), 1u);
    // raw holds the signed integer before the factor; byteOrderAssumption is "big" because
    // littleEndian was not set.
    EXPECT_EQ(values.fieldEvidence[0].dump(), (Json{{"module", "BMS50"},
                                                    {"did", "0101"},
                                                    {"field", "SRC_Current"},
                                                    {"reportKey", "Current"},
                                                    {"value", values.fields["Current"]},
                                                    {"raw", -2},
                                                    {"unit", "A"},
                                                    {"source", "S"},
                                                    {"variants", {"A"}},
                                                    {"responseId", "RID"},
                                                    {"serviceId", "SID"},
                                                    {"byteOrderAssumption", "big"},
                                                    {"vehicleValidated", false}})
                                                  .dump());
    // The serialised result starts with fields.
    EXPECT_EQ(values.toJson().begin().key(), "fields");
}

TEST(MercedesReadoutDecode, rejectionWarnings) {
    struct Case {
        const char* name;
        Json rule;
        QByteArray data;
        const char* warning;
    };
    // A single-byte field used by every case, so each rejection comes from the rule-level check
    // being tested.
    const Json one = Json::array({field("Value", 0, 8)});
    const Case cases[] = {
        {"raw without reason", rule(one, {{"kind", "raw"}}), bytes("01"), "Raw-only source definition."},
        {"raw with reason", rule(one, {{"kind", "raw"}, {"reason", "Not decoded here."}}), bytes("01"),
         "Not decoded here."},
        {"minimum bytes", rule(one, {{"minimumBytes", 2}}), bytes("01"),
         "Truncated response or invalid support flags."},
        {"reserved bits set", rule(one, {{"reservedMask", 0xF0}}), bytes("11"),
         "Truncated response or invalid support flags."},
        {"reserved mask, no data", rule(one, {{"reservedMask", 0xF0}}), QByteArray(),
         "Truncated response or invalid support flags."},
        {"selector not allowed", rule(one, {{"selector", {{"offset", 0}, {"allowed", {1, 2}}}}}), bytes("03"),
         "Unknown or missing battery type selector."},
        {"selector beyond the data", rule(one, {{"selector", {{"offset", 1}, {"allowed", {1, 2}}}}}), bytes("01"),
         "Unknown or missing battery type selector."},
        {"field beyond the data", rule(Json::array({field("Value", 2, 8)})), bytes("01"),
         "Value: incomplete response."},
        {"outside the range", rule(Json::array({field("Value", 0, 8, 1, 0, 0, 10)})), bytes("0B"),
         "Value: unavailable or outside the source/report range."},
        {"unordered summary",
         rule({field("Min Cell Voltage", 0, 8, 0.1), field("Max Cell Voltage", 1, 8, 0.1)}, {{"kind", "cells"}}),
         bytes("1F1E"), "Incomplete or inconsistent summary; no summary published."},
        {"cell dump of no layout", rule(Json::array(), {{"kind", "qualifiedCells"}, {"layouts", Json::array()}}),
         bytes("01"), "Cell dump selector/length does not match a source layout."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = decode(c.rule, c.data);
        EXPECT_THAT(values.warnings, ElementsAre(c.warning));
        EXPECT_TRUE(values.fields.empty());
    }
    const auto selected = decode(
        rule(Json::array({field("Value", 1, 8)}), {{"selector", {{"offset", 0}, {"allowed", {1, 2}}}}}),
        bytes("02 07"));
    // The allowed selector value is recorded as batteryTypeId, and the field after it decodes
    // normally: 0x07 = 7.
    EXPECT_EQ(selected.observations["batteryTypeId"], 2);
    EXPECT_EQ(selected.fields["Value"], 7.0);
}

TEST(MercedesReadoutDecode, summaryCapacityAndReadyKinds) {
    const Json cells = Json::array({field("Min Cell Voltage", 0, 8, 0.1), field("Max Cell Voltage", 1, 8, 0.1),
                                    field("Avg Cell Voltage", 2, 8, 0.1)});
    // Min 3.0 V and max 3.1 V stand; the average at offset 2 lies beyond the two bytes and is only
    // warned about.
    const auto ordered = decode(rule(cells, {{"kind", "cells"}}), bytes("1E1F"));
    EXPECT_EQ(ordered.fields.size(), 2u); // no average: the summary stands
    EXPECT_TRUE(ordered.warnings.size() == 1 && ordered.warnings[0] == "Avg Cell Voltage: incomplete response.");
    // An average of 0x20 = 3.2 V above the 3.1 V maximum breaks the summary, so nothing is
    // published.
    const auto averageOutside = decode(rule(cells, {{"kind", "cells"}}), bytes("1E1F20"));
    EXPECT_TRUE(averageOutside.fields.empty());
    const Json temperatures = Json::array(
        {field("Min Temperature", 0, 8, 1, -40), field("Max Temperature", 1, 8, 1, -40)});
    // 0x3C - 40 = 20 and 0x46 - 40 = 30, an ordered pair.
    EXPECT_EQ(decode(rule(temperatures, {{"kind", "temperatures"}}), bytes("3C46")).fields.size(), 2u);

    const Json capacity = Json::array({field("_relative", 0, 16, 0.1), field("_quality", 2, 8)});
    // 0x01F3 = 499 gives 49.9 % relative capacity, below 50, so no SoH is published, but the raw
    // relative value is kept under observations.
    const auto weak = decode(rule(capacity, {{"kind", "capacity"}}), bytes("01F3 5A"));
    EXPECT_TRUE(weak.fields.empty());
    EXPECT_NEAR(weak.observations["capacity"]["_relative"].get<double>(), 49.9, 1e-9);
    // 0x0384 = 900 gives 90.0 %, and quality 0x50 = 80 is within bounds.
    const auto good = decode(rule(capacity, {{"kind", "capacity"}}), bytes("0384 50"));
    EXPECT_EQ(good.fields, (Json{{"Battery SoH", 90.0}}));
    EXPECT_EQ(good.observations["healthStatus"], "manufacturerRelativeCapacityTrial");
    // Evidence holds the relative value, the quality and then the derived SoH, which points back
    // to the relative source field.
    ASSERT_EQ(good.fieldEvidence.size(), 3u);
    EXPECT_EQ(good.fieldEvidence[2]["reportKey"], "Battery SoH");
    EXPECT_EQ(good.fieldEvidence[2]["field"], "SRC__relative");
    EXPECT_EQ(good.fieldEvidence[2]["qualityPercent"], 80.0);
    EXPECT_EQ(good.fieldEvidence[2]["status"], "manufacturerRelativeCapacityTrial");

    // Relative capacity and quality are both accepted from 50 to 100 %, inclusive.
    struct Bound {
        const char* data;
        bool published;
    };
    // 0x01F4 = 50.0 % with quality 0x32 = 50 and 0x03E8 = 100.0 % with 0x64 = 100 pass; quality
    // 0x31 = 49, capacity 0x03E9 = 100.1 % and quality 0x65 = 101 each fail.
    for (const Bound& b : {Bound{"01F4 32", true}, Bound{"03E8 64", true}, Bound{"01F4 31", false},
                           Bound{"03E9 50", false}, Bound{"0384 65", false}}) {
        SCOPED_TRACE(b.data);
        EXPECT_EQ(decode(rule(capacity, {{"kind", "capacity"}}), bytes(b.data)).fields.contains("Battery SoH"),
                  b.published);
    }

    const Json ready = Json::array({field("_ready", 0, 8)});
    // Only the value 1 counts as ready; 02 reports false rather than true.
    EXPECT_EQ(decode(rule(ready, {{"kind", "ready"}}), bytes("01")).observations["capacityCalculationReady"], true);
    EXPECT_EQ(decode(rule(ready, {{"kind", "ready"}}), bytes("02")).observations["capacityCalculationReady"], false);
    EXPECT_TRUE(decode(rule(ready, {{"kind", "ready"}}), bytes("")).fields.empty());
}

// A qualified cell dump: selector byte, then module, cell, qualifier, millivolts per item.
QByteArray cellDump(const std::vector<std::tuple<int, int, int, unsigned>>& items) {
    // Selector byte 0x01 is the layout's batteryTypeId and its one header byte; each item then
    // takes five bytes.
    QByteArray data("\x01", 1);
    for (const auto& [module, cell, qualifier, millivolts] : items) {
        data.append(static_cast<char>(module));
        data.append(static_cast<char>(cell));
        data.append(static_cast<char>(qualifier));
        test::append16(data, millivolts);
    }
    return data;
}

// Default stride 5 equals the item size from cellDump, and two items per module means module ids
// may change only every second item.
Json cellRule(int count, int itemsPerModule = 2, int stride = 5) {
    return rule(Json::array(), {{"kind", "qualifiedCells"},
                                {"layouts",
                                 {{{"id", "dump-1"},
                                   {"batteryTypeId", 1},
                                   {"headerBytes", 1},
                                   {"count", count},
                                   {"stride", stride},
                                   {"itemsPerModule", itemsPerModule}}}}});
}

TEST(MercedesReadoutDecode, qualifiedCellDumps) {
    struct Case {
        const char* name;
        std::tuple<int, int, int, unsigned> changed; // replaces the fourth item
        bool structurallyValid;
        std::size_t validCells;
    };
    const Case cases[] = {
        {"all valid", {2, 2, 0, 3700}, true, 4},      {"qualifier 90", {2, 2, 90, 3700}, true, 3},
        {"qualifier 91", {2, 2, 91, 3700}, false, 3}, {"raw 0xFFFF", {2, 2, 0, 0xFFFF}, true, 3},
        {"raw 0xFFFE", {2, 2, 0, 0xFFFE}, true, 3},   {"4.2 V", {2, 2, 0, 4200}, true, 4},
        {"0.4 V", {2, 2, 0, 400}, false, 3},          {"module differs inside a module", {3, 2, 0, 3700}, false, 4},
        {"repeated pair", {2, 1, 0, 3700}, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first three items are fixed, so the minimum is always 3.6 V from item (1,1).
        const auto values = decode(cellRule(4),
                                   cellDump({{1, 1, 0, 3600}, {1, 2, 0, 3650}, {2, 1, 0, 3800}, c.changed}));
        const Json& quality = values.observations["arrayQuality"];
        EXPECT_EQ(quality["structurallyValid"], c.structurallyValid);
        EXPECT_EQ(quality["validSlots"], c.validCells);
        // complete holds only when all four slots are valid.
        EXPECT_EQ(quality["complete"], c.validCells == 4);
        EXPECT_EQ(values.observations["sourceLayout"], "dump-1");
        EXPECT_EQ(values.observations["batteryTypeId"], 1);
        if (!c.structurallyValid) {
            EXPECT_THAT(values.warnings,
                        ElementsAre("Cell dump structure/qualifiers failed validation; raw response retained."));
            EXPECT_TRUE(values.fields.empty());
            continue;
        }
        EXPECT_TRUE(values.warnings.empty());
        // Unavailable slots are left out of the voltage list, so its length equals the valid slot
        // count.
        EXPECT_EQ(values.fields["Cell Voltages (V)"].size(), c.validCells);
        EXPECT_DOUBLE_EQ(values.fields["Min Cell Voltage"].get<double>(), 3.6);
        ASSERT_EQ(values.fieldEvidence.size(), 4u);
        // The fourth evidence entry, for the average, records how many slots were left out of it.
        EXPECT_EQ(values.fieldEvidence[3]["reportKey"], "Avg Cell Voltage");
        EXPECT_EQ(values.fieldEvidence[3]["unavailableSlots"], 4 - static_cast<int>(c.validCells));
    }
    const auto fourTwo = decode(cellRule(4),
                                cellDump({{1, 1, 0, 3600}, {1, 2, 0, 3650}, {2, 1, 0, 3800}, {2, 2, 0, 4200}}));
    EXPECT_DOUBLE_EQ(fourTwo.fields["Max Cell Voltage"].get<double>(), 4.2);
    // The average is taken over all four valid voltages.
    EXPECT_DOUBLE_EQ(fourTwo.fields["Avg Cell Voltage"].get<double>(), (3.6 + 3.65 + 3.8 + 4.2) / 4);
    EXPECT_EQ(
        fourTwo.observations["arrayItems"][3],
        (Json{{"moduleId", 2}, {"cellId", 2}, {"qualifier", 0}, {"raw", 4200}, {"value", 4.2}, {"status", "valid"}}));

    // A module id seen at an earlier module boundary, and a dump one byte too long.
    const auto repeatedModule = decode(cellRule(4),
                                       cellDump({{1, 1, 0, 3600}, {1, 2, 0, 3650}, {1, 3, 0, 3800}, {1, 4, 0, 3700}}));
    EXPECT_EQ(repeatedModule.observations["arrayQuality"]["structurallyValid"], false);
    const auto tooLong = decode(
        cellRule(4), cellDump({{1, 1, 0, 3600}, {1, 2, 0, 3650}, {2, 1, 0, 3800}, {2, 2, 0, 3700}}) + bytes("00"));
    EXPECT_THAT(tooLong.warnings, ElementsAre("Cell dump selector/length does not match a source layout."));
}

TEST(MercedesReadoutDecode, planFormatErrorsInsteadOfStrayReads) {
    struct Case {
        const char* name;
        Json rule;
    };
    const Case cases[] = {
        {"stride 4", cellRule(1, 1, 4)},
        {"items per module 0", cellRule(1, 0)},
        {"negative offset", rule(Json::array({field("Value", -1, 8)}))},
        {"bits 0", rule(Json::array({field("Value", 0, 0)}))},
        {"bits 33", rule(Json::array({field("Value", 0, 33)}))},
        {"support bit 8", rule(Json::array({field("Value", 0, 8, 1, 0, 0, 1, {{"supportBit", 8}})}))},
        {"missing factor", rule({{{"key", "Value"}, {"offset", 0}, {"bits", 8}, {"add", 0}, {"min", 0}, {"max", 1}}})},
        {"selector offset negative",
         rule(Json::array({field("Value", 0, 8)}), {{"selector", {{"offset", -1}, {"allowed", {1}}}}})},
        {"invalid range of one number", rule(Json::array({field("Value", 0, 8, 1, 0, 0, 1e9, {{"invalid", {{5}}}})}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight bytes cover every offset used above, so each throw comes from the plan itself
        // rather than a short reply.
        EXPECT_THROW(decode(c.rule, bytes("0101010101010101")), FormatError);
    }
}

} // namespace
} // namespace kelvara
