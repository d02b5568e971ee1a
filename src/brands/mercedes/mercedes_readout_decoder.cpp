#include "brands/mercedes/mercedes_readout_decoder.h"

#include "core/error.h"
#include "core/hex.h"
#include "brands/mercedes/mercedes_profile_reading.h"
#include "brands/mercedes/mercedes_qualified_slots.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace kelvara {

using detail::integerOf;
using detail::memberOf;
using detail::requiredInteger;
using detail::requiredNumber;

namespace {

constexpr const char* kAmbiguous = "Variant applicability or source layouts are ambiguous.";
constexpr const char* kTruncated = "Truncated response or invalid support flags.";

const Json& listMember(const Json& object, std::string_view key, std::string_view what, bool required) {
    const Json& value = memberOf(object, key);
    if ((required || !value.is_null()) && !value.is_array()) {
        throw FormatError(std::string(what) + " needs a list '" + std::string(key) + "'.");
    }
    return value;
}

bool isTrue(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

// Every applicable variant's match objects for DIDs present in `identity` must agree under
// their masks, and at least one of them must be for F100.
bool variantApplies(const Json& variant, const std::map<std::string, QByteArray>& identity) {
    bool comparedF100 = false;
    for (const Json& match : listMember(variant, "matches", "A readout plan variant", true)) {
        if (!match.is_object()) {
            continue;
        }
        const std::string did = jsonText(memberOf(match, "did"));
        const auto reply = identity.find(did);
        if (reply == identity.end()) {
            continue;
        }
        const QByteArray value = MercedesReadoutDecoder::hex(requireString(match, "value"));
        const QByteArray mask = MercedesReadoutDecoder::hex(requireString(match, "mask"));
        const QByteArray& response = reply->second;
        if (response.size() != value.size() || response.size() != mask.size()) {
            return false;
        }
        for (qsizetype i = 0; i < response.size(); ++i) {
            if ((byteAt(response, i) & byteAt(mask, i)) != (byteAt(mask, i) & byteAt(value, i))) {
                return false;
            }
        }
        comparedF100 = comparedF100 || did == "F100";
    }
    return comparedF100;
}

std::string decodingSignature(const Json& rule) {
    return dumpCompact(Json::array({memberOf(rule, "kind"), memberOf(rule, "fields"), memberOf(rule, "selector"),
                                    memberOf(rule, "layouts")}));
}

const Json* firstReadFor(const Json& variant, const std::string& did) {
    for (const Json& read : listMember(variant, "reads", "A readout plan variant", true)) {
        if (read.is_object() && jsonText(requireMember(read, "did")) == did) {
            return &read;
        }
    }
    return nullptr;
}

// One field object of a read rule, checked so that no value of it can index outside a reply.
struct PlanField {
    std::string key;
    std::int64_t offset{};
    std::int64_t bits{};
    std::int64_t width{};
    bool littleEndian{};
    bool isSigned{};
    std::optional<std::int64_t> supportBit;
    double factor{};
    double add{};
    double min{};
    double max{};
};

PlanField planField(const Json& field) {
    PlanField result;
    result.key = jsonText(memberOf(field, "key"));
    const std::string what = "Readout plan field '" + result.key + "'";
    result.offset = requiredInteger(field, "offset", what);
    result.bits = requiredInteger(field, "bits", what);
    if (result.offset < 0 || result.bits < 1 || result.bits > 32) {
        throw FormatError(what + " needs an offset of at least 0 and 1 to 32 bits.");
    }
    result.width = (result.bits + 7) / 8;
    result.littleEndian = isTrue(memberOf(field, "littleEndian"));
    result.isSigned = isTrue(memberOf(field, "signed"));
    if (!memberOf(field, "supportBit").is_null()) {
        result.supportBit = requiredInteger(field, "supportBit", what);
        if (*result.supportBit < 0 || *result.supportBit > 7) {
            throw FormatError(what + " needs a support bit from 0 to 7.");
        }
    }
    result.factor = requiredNumber(field, "factor", what);
    result.add = requiredNumber(field, "add", what);
    result.min = requiredNumber(field, "min", what);
    result.max = requiredNumber(field, "max", what);
    return result;
}

bool inInvalidRange(const Json& invalid, std::int64_t raw, const std::string& what) {
    if (invalid.is_null()) {
        return false;
    }
    if (!invalid.is_array()) {
        throw FormatError(what + " needs a list of invalid ranges.");
    }
    for (const Json& pair : invalid) {
        if (!pair.is_array()) {
            continue;
        }
        if (pair.size() < 2 || !pair[0].is_number() || !pair[1].is_number()) {
            throw FormatError(what + " has an invalid range that is not a pair of numbers.");
        }
        const auto value = static_cast<double>(raw);
        if (pair[0].get<double>() <= value && value <= pair[1].get<double>()) {
            return true;
        }
    }
    return false;
}

// The summary kinds publish nothing unless minimum <= average <= maximum holds.
void checkSummary(const std::string& kind, MercedesReadoutValues& values) {
    const char* suffix = kind == "temperatures" ? " Temperature" : kind == "cells" ? " Cell Voltage" : nullptr;
    if (!suffix) {
        return;
    }
    const auto number = [&](const char* prefix) { return detail::numberOf(memberOf(values.fields, prefix + std::string(suffix))); };
    const auto minimum = number("Min");
    const auto maximum = number("Max");
    const auto average = number("Avg");
    const bool accepted = minimum && maximum && *minimum <= *maximum &&
                          (!average || (*minimum <= *average && *average <= *maximum));
    if (!accepted) {
        values.fields = Json::object();
        values.warnings.push_back("Incomplete or inconsistent summary; no summary published.");
    }
}

} // namespace

Json MercedesReadoutDecoder::map(const Json& value) {
    return value.is_object() ? value : Json::object();
}

QByteArray MercedesReadoutDecoder::hex(std::string_view text) {
    std::string digits;
    std::copy_if(text.begin(), text.end(), std::back_inserter(digits), [](char c) { return c != ' '; });
    // A last single digit is a byte of its own, as if written with a leading zero.
    if (digits.size() % 2 != 0) {
        digits.insert(digits.size() - 1, 1, '0');
    }
    const auto bytes = parseHexBytes(digits);
    if (!bytes) {
        throw FormatError("Readout plan hex text has a character that is not a hex digit.");
    }
    return *bytes;
}

std::vector<Json> MercedesReadoutDecoder::select(const Json& group, const std::map<std::string, QByteArray>& identity,
                                                 bool allowFamilyFallback) {
    const auto f100 = identity.find("F100");
    if (f100 == identity.end()) {
        return {};
    }
    const Json& variants = listMember(group, "variants", "A readout plan group", false);
    std::vector<const Json*> applicable;
    if (variants.is_array()) {
        for (const Json& variant : variants) {
            if (variant.is_object() && variantApplies(variant, identity)) {
                applicable.push_back(&variant);
            }
        }
    }
    bool familyFallback = false;
    if (applicable.empty() && allowFamilyFallback && variants.is_array()) {
        const std::string family = jsonText(memberOf(group, "bmsFamily"));
        const QByteArray& reply = f100->second;
        if ((family == "BMS40" || family == "BMS50") && reply.size() == 7 &&
            reply.startsWith(QByteArray::fromHex("62F10000"))) {
            for (const Json& variant : variants) {
                if (variant.is_object()) {
                    applicable.push_back(&variant);
                }
            }
            familyFallback = !applicable.empty();
        }
    }
    if (applicable.empty()) {
        return {};
    }

    std::vector<std::string> dids;
    Json names = Json::array();
    for (const Json* variant : applicable) {
        const Json& name = memberOf(*variant, "name");
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
        for (const Json& read : listMember(*variant, "reads", "A readout plan variant", true)) {
            if (!read.is_object()) {
                continue;
            }
            const std::string did = jsonText(requireMember(read, "did"));
            if (std::find(dids.begin(), dids.end(), did) == dids.end()) {
                dids.push_back(did);
            }
        }
    }

    std::vector<Json> rules;
    for (const std::string& did : dids) {
        std::vector<const Json*> found;
        for (const Json* variant : applicable) {
            found.push_back(firstReadFor(*variant, did));
        }
        const Json* first = *std::find_if(found.begin(), found.end(), [](const Json* r) { return r != nullptr; });
        Json rule = *first;
        const std::string signature = decodingSignature(*first);
        const bool ambiguous = std::any_of(found.begin(), found.end(), [&](const Json* r) {
            return r == nullptr || decodingSignature(*r) != signature;
        });
        if (ambiguous) {
            rule["kind"] = "raw";
            rule["reason"] = kAmbiguous;
        }
        rule["module"] = memberOf(group, "module");
        rule["source"] = memberOf(group, "source");
        rule["variants"] = names;
        if (familyFallback) {
            rule["applicability"] = "familyConsensusRequiresValidResponse";
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

MercedesReadoutValues MercedesReadoutDecoder::decode(const Json& rule, QByteArrayView data) {
    MercedesReadoutValues values;
    for (const char* key : {"module", "did", "variants", "source"}) {
        values.observations[key] = memberOf(rule, key);
    }
    values.observations["vehicleValidated"] = false;

    const std::string kind = jsonText(memberOf(rule, "kind"));
    if (kind == "raw") {
        const Json& reason = memberOf(rule, "reason");
        values.warnings.push_back(reason.is_null() ? "Raw-only source definition." : jsonText(reason));
        return values;
    }
    if (kind == "qualifiedCells") {
        qualifiedCells(rule, data, values);
        return values;
    }
    const Json& minimumBytes = memberOf(rule, "minimumBytes");
    if (!minimumBytes.is_null() && !minimumBytes.is_number()) {
        throw FormatError("A readout plan rule needs a number 'minimumBytes'.");
    }
    if (minimumBytes.is_number() && static_cast<double>(data.size()) < minimumBytes.get<double>()) {
        values.warnings.push_back(kTruncated);
        return values;
    }
    if (const auto reservedMask = integerOf(memberOf(rule, "reservedMask"))) {
        if (data.isEmpty() || (byteAt(data, 0) & *reservedMask) != 0) {
            values.warnings.push_back(kTruncated);
            return values;
        }
    }
    const Json& selector = memberOf(rule, "selector");
    if (selector.is_object() && !selector.empty()) {
        const std::int64_t offset = requiredInteger(selector, "offset", "A readout plan selector");
        if (offset < 0) {
            throw FormatError("A readout plan selector needs an offset of at least 0.");
        }
        const Json& allowed = listMember(selector, "allowed", "A readout plan selector", true);
        const bool known = offset < data.size() &&
                           std::find(allowed.begin(), allowed.end(), Json(byteAt(data, static_cast<qsizetype>(offset)))) !=
                               allowed.end();
        if (!known) {
            values.warnings.push_back("Unknown or missing battery type selector.");
            return values;
        }
        values.observations["batteryTypeId"] = byteAt(data, static_cast<qsizetype>(offset));
    }

    Json decoded = Json::object();
    for (const Json& fieldObject : listMember(rule, "fields", "A readout plan rule", false)) {
        if (!fieldObject.is_object()) {
            continue;
        }
        const PlanField field = planField(fieldObject);
        if (!detail::spanFits(data, field.offset, field.width)) {
            values.warnings.push_back(field.key + ": incomplete response.");
            continue;
        }
        if (field.supportBit && (data.isEmpty() || (byteAt(data, 0) >> *field.supportBit & 1) == 0)) {
            continue;
        }
        // Only the field's own bits count: a width that is not whole bytes must not let the
        // neighbouring bits of its last byte into the value.
        const std::uint64_t bits = detail::readUnsigned(data, field.offset, field.width, field.littleEndian, field.key);
        const std::uint64_t mask = field.bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << field.bits) - 1;
        auto raw = static_cast<std::int64_t>(bits & mask);
        if (field.isSigned && (raw >> (field.bits - 1) & 1)) {
            raw -= std::int64_t{1} << field.bits;
        }
        if (inInvalidRange(memberOf(fieldObject, "invalid"), raw, "Readout plan field '" + field.key + "'")) {
            continue;
        }
        const double value = static_cast<double>(raw) * field.factor + field.add;
        if (!std::isfinite(value) || value < field.min || value > field.max) {
            values.warnings.push_back(field.key + ": unavailable or outside the source/report range.");
            continue;
        }
        decoded[field.key] = value;
        values.fieldEvidence.push_back(Json{{"module", memberOf(rule, "module")},
                                            {"did", memberOf(rule, "did")},
                                            {"field", memberOf(fieldObject, "field")},
                                            {"reportKey", field.key},
                                            {"value", value},
                                            {"raw", raw},
                                            {"unit", memberOf(fieldObject, "unit")},
                                            {"source", memberOf(rule, "source")},
                                            {"variants", memberOf(rule, "variants")},
                                            {"responseId", memberOf(rule, "responseId")},
                                            {"serviceId", memberOf(rule, "serviceId")},
                                            {"byteOrderAssumption", field.littleEndian ? "little" : "big"},
                                            {"vehicleValidated", false}});
    }

    if (kind == "capacity") {
        values.observations["capacity"] = decoded;
        const auto relative = detail::numberOf(memberOf(decoded, "_relative"));
        const auto quality = detail::numberOf(memberOf(decoded, "_quality"));
        if (relative && quality && *relative >= 50.0 && *relative <= 100.0 && *quality >= 50.0 && *quality <= 100.0) {
            values.fields["Battery SoH"] = *relative;
            values.observations["healthStatus"] = "manufacturerRelativeCapacityTrial";
            const auto source = std::find_if(values.fieldEvidence.begin(), values.fieldEvidence.end(),
                                             [](const Json& e) { return e["reportKey"] == "_relative"; });
            if (source != values.fieldEvidence.end()) {
                Json record = *source;
                record["reportKey"] = "Battery SoH";
                record["qualityPercent"] = *quality;
                record["status"] = "manufacturerRelativeCapacityTrial";
                values.fieldEvidence.push_back(std::move(record));
            }
        }
    } else if (kind == "ready") {
        if (decoded.contains("_ready")) {
            values.observations["capacityCalculationReady"] = decoded["_ready"].get<double>() == 1.0;
        }
    } else {
        for (const auto& [key, value] : decoded.items()) {
            values.fields[key] = value;
        }
    }
    checkSummary(kind, values);
    return values;
}

void MercedesReadoutDecoder::qualifiedCells(const Json& rule, QByteArrayView data, MercedesReadoutValues& values) {
    const auto layoutName = [](const Json& layout) { return "Qualified cell layout " + jsonText(memberOf(layout, "id")); };
    std::vector<const Json*> layouts;
    for (const Json& layout : listMember(rule, "layouts", "A qualified cell rule", false)) {
        if (!layout.is_object()) {
            continue;
        }
        const std::string what = layoutName(layout);
        requiredInteger(layout, "batteryTypeId", what);
        const std::int64_t header = requiredInteger(layout, "headerBytes", what);
        const std::int64_t count = requiredInteger(layout, "count", what);
        const std::int64_t stride = requiredInteger(layout, "stride", what);
        const std::int64_t itemsPerModule = requiredInteger(layout, "itemsPerModule", what);
        // Each item carries five bytes; anything smaller would read into the next item or past the reply.
        if (stride < 5 || header < 0 || count < 0 || itemsPerModule < 1) {
            throw FormatError(what + " needs a stride of at least 5, a positive itemsPerModule and no negative sizes.");
        }
        layouts.push_back(&layout);
    }
    const auto candidates = data.isEmpty() ? std::vector<const Json*>{}
                                           : detail::exactLayouts(layouts, byteAt(data, 0), data.size(), layoutName);
    if (candidates.size() != 1) {
        values.warnings.push_back("Cell dump selector/length does not match a source layout.");
        return;
    }
    const Json& layout = *candidates.front();
    const std::int64_t header = requiredInteger(layout, "headerBytes", "");
    const std::int64_t count = requiredInteger(layout, "count", "");
    const std::int64_t stride = requiredInteger(layout, "stride", "");
    const std::int64_t itemsPerModule = requiredInteger(layout, "itemsPerModule", "");
    const detail::SlotScale& scale = detail::kCellVoltages;

    bool structurallyValid = true;
    std::set<int> pairs;
    std::vector<Json> moduleIds;
    Json items = Json::array();
    Json cells = Json::array();
    double sum = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto base = static_cast<qsizetype>(header + i * stride);
        const int module = byteAt(data, base);
        const int cell = byteAt(data, base + 1);
        const int qualifier = byteAt(data, base + 2);
        const unsigned raw = static_cast<unsigned>(byteAt(data, base + 3)) << 8 | byteAt(data, base + 4);
        const double volts = scale.physical(raw);
        moduleIds.emplace_back(module);
        // 0xFFFE and 0xFFFF stand for a reading the controller does not have.
        const std::string status = detail::slotStatus(detail::isKnownQualifier(qualifier),
                                                      pairs.insert(module << 8 | cell).second,
                                                      qualifier == 0 && raw < 0xFFFE,
                                                      volts >= scale.low && volts <= scale.high);
        structurallyValid = structurallyValid && !detail::isBlockingStatus(status);
        const bool valid = status == "valid";
        if (valid) {
            minimum = cells.empty() ? volts : std::min(minimum, volts);
            maximum = cells.empty() ? volts : std::max(maximum, volts);
            sum += volts;
            cells.push_back(volts);
        }
        items.push_back(Json{{"moduleId", module},
                             {"cellId", cell},
                             {"qualifier", qualifier},
                             {"raw", raw},
                             {"value", valid ? Json(volts) : Json()},
                             {"status", valid ? "valid" : "unavailableOrInvalid"}});
    }
    const auto runs = detail::moduleRunsPass(moduleIds, itemsPerModule, true);
    structurallyValid = structurallyValid && std::all_of(runs.begin(), runs.end(), [](bool pass) { return pass; });
    const auto expected = static_cast<std::int64_t>(items.size());
    const auto validCount = static_cast<std::int64_t>(cells.size());
    values.observations["batteryTypeId"] = byteAt(data, 0);
    values.observations["arrayItems"] = items;
    values.observations["sourceLayout"] = memberOf(layout, "id");
    values.observations["arrayQuality"] = Json{{"expectedSlots", expected},
                                               {"validSlots", validCount},
                                               {"invalidSlots", expected - validCount},
                                               {"complete", expected == validCount},
                                               {"structurallyValid", structurallyValid}};
    if (!structurallyValid || cells.empty()) {
        values.warnings.push_back("Cell dump structure/qualifiers failed validation; raw response retained.");
        return;
    }
    values.fields["Cell Voltages (V)"] = cells;
    values.fields["Min Cell Voltage"] = minimum;
    values.fields["Max Cell Voltage"] = maximum;
    values.fields["Avg Cell Voltage"] = sum / static_cast<double>(validCount);
    for (const char* key : {"Cell Voltages (V)", "Min Cell Voltage", "Max Cell Voltage", "Avg Cell Voltage"}) {
        values.fieldEvidence.push_back(Json{{"module", memberOf(rule, "module")},
                                            {"did", memberOf(rule, "did")},
                                            {"reportKey", key},
                                            {"sourceLayout", memberOf(layout, "id")},
                                            {"source", memberOf(rule, "source")},
                                            {"variants", memberOf(rule, "variants")},
                                            {"validSlots", validCount},
                                            {"unavailableSlots", expected - validCount},
                                            {"status", "qualifiedRecordLayoutMatched"},
                                            {"vehicleValidated", false}});
    }
}

} // namespace kelvara
