/*
 * Selects and decodes the supplemental Mercedes-Benz readout reads of a plan group, given the
 * battery controller's identity replies. select keeps the variants whose identity matches agree
 * with the DID replies. For BMS40 or BMS50 groups with a short F100 reply it can instead take
 * every variant as a family fallback. It then merges the variants' reads per DID and turns any
 * disagreement into a raw rule. decode dispatches each rule by kind: raw rules yield only a
 * warning, qualifiedCells go through the cell-dump layout path, and the rest pass framing checks
 * and have their fields decoded and published. Published values carry evidence records marked
 * vehicleValidated false, and a cells or temperatures summary is dropped as a whole when min,
 * average and max disagree.
 */
#include "brands/mercedes/mercedes_readout_decoder.h"

#include "core/error.h"
#include "core/hex.h"
#include "brands/mercedes/mercedes_profile_reading.h"
#include "brands/mercedes/mercedes_qualified_slots.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kelvara {

using detail::memberOf;

namespace {

// Warning for a DID whose applicable variants disagree, or where one of them lacks the DID; such
// rules decode as raw.
constexpr const char* kAmbiguous = "Variant applicability or source layouts are ambiguous.";
// Shared warning for framing failures: too few bytes, or reserved bits set in the first byte.
constexpr const char* kTruncated = "Truncated response or invalid support flags.";

// Every match for a DID present in `identity` must agree under its mask, and at least one of
// them must be for F100.
bool variantApplies(const MercedesPlanVariant& variant, const std::map<std::string, QByteArray>& identity) {
    // Only matches for DIDs present in `identity` are compared, so a variant stays rejected when
    // none of its compared matches was for F100.
    bool comparedF100 = false;
    for (const MercedesPlanMatch& match : variant.matches) {
        const auto reply = identity.find(match.did);
        if (reply == identity.end()) {
            continue;
        }
        const QByteArray& response = reply->second;
        // A length mismatch between reply, value and mask rejects the variant instead of comparing
        // a prefix.
        if (response.size() != match.value.size() || response.size() != match.mask.size()) {
            return false;
        }
        for (qsizetype i = 0; i < response.size(); ++i) {
            // Bits where the mask is 0 are ignored; e.g. mask 0xF0 and value 0x30 accept reply
            // byte 0x3A but reject 0x4A.
            if ((byteAt(response, i) & byteAt(match.mask, i)) != (byteAt(match.mask, i) & byteAt(match.value, i))) {
                return false;
            }
        }
        comparedF100 = comparedF100 || match.did == "F100";
    }
    return comparedF100;
}

// The first read for `did` in declaration order wins, and later duplicates in the same variant are
// ignored; nullptr when there is none.
const MercedesReadRule* firstReadFor(const MercedesPlanVariant& variant, const std::string& did) {
    const auto found = std::find_if(variant.reads.begin(), variant.reads.end(),
                                    [&](const MercedesReadRule& read) { return read.did == did; });
    return found == variant.reads.end() ? nullptr : &*found;
}

// Ranges are inclusive at both ends and are tested against the raw integer before factor and add
// are applied.
bool inInvalidRange(const MercedesPlanField& field, std::int64_t raw) {
    const auto value = static_cast<double>(raw);
    return std::any_of(field.invalid.begin(), field.invalid.end(),
                       [value](const auto& range) { return range.first <= value && value <= range.second; });
}

// The summary kinds publish nothing unless minimum <= average <= maximum holds.
void checkSummary(const std::string& kind, MercedesReadoutValues& values) {
    // Only the temperatures and cells kinds are checked; every other kind returns untouched.
    const char* suffix = kind == "temperatures" ? " Temperature" : kind == "cells" ? " Cell Voltage" : nullptr;
    if (!suffix) {
        return;
    }
    const auto number = [&](const char* prefix) {
        return detail::numberOf(memberOf(values.fields, prefix + std::string(suffix)));
    };
    const auto minimum = number("Min");
    const auto maximum = number("Max");
    const auto average = number("Avg");
    // Min and Max must both exist, while Avg is optional but must lie between them when present;
    // e.g. Min 3.6, Max 3.9, Avg 4.0 fails.
    const bool accepted = minimum && maximum && *minimum <= *maximum &&
                          (!average || (*minimum <= *average && *average <= *maximum));
    if (!accepted) {
        // This clears every field of the read, not just the summary keys, so the per-cell list
        // published with them is dropped too.
        values.fields = Json::object();
        values.warnings.push_back("Incomplete or inconsistent summary; no summary published.");
    }
}

} // namespace

Json MercedesReadoutDecoder::map(const Json& value) {
    // Any non-object JSON, null and arrays included, becomes an empty object.
    return value.is_object() ? value : Json::object();
}

QByteArray MercedesReadoutDecoder::hex(std::string_view text) {
    std::string digits;
    // Only spaces are stripped; other whitespace reaches parseHexBytes and fails there.
    std::copy_if(text.begin(), text.end(), std::back_inserter(digits), [](char c) { return c != ' '; });
    // A last single digit is a byte of its own, as if written with a leading zero.
    if (digits.size() % 2 != 0) {
        // E.g. "AB C" gives digits "ABC", which becomes "AB0C", i.e. bytes AB 0C.
        digits.insert(digits.size() - 1, 1, '0');
    }
    const auto bytes = parseHexBytes(digits);
    if (!bytes) {
        // Any character that is not a hex digit, spaces aside, makes the whole text a FormatError.
        throw FormatError("Readout plan hex text has a character that is not a hex digit.");
    }
    return *bytes;
}

std::vector<MercedesReadRule> MercedesReadoutDecoder::select(const MercedesReadoutGroup& group,
                                                             const std::map<std::string, QByteArray>& identity,
                                                             bool allowFamilyFallback) {
    // Without an F100 reply there are no rules at all, and a stored format error is not raised
    // either.
    const auto f100 = identity.find("F100");
    if (f100 == identity.end()) {
        return {};
    }
    if (group.formatError) {
        // A group that failed to parse is reported only when it would be used, once F100 is known.
        std::rethrow_exception(group.formatError);
    }
    std::vector<const MercedesPlanVariant*> applicable;
    for (const MercedesPlanVariant& variant : group.variants) {
        if (variantApplies(variant, identity)) {
            applicable.push_back(&variant);
        }
    }
    bool familyFallback = false;
    // The fallback applies only when no variant matched and the caller allows it.
    if (applicable.empty() && allowFamilyFallback) {
        const std::string family = group.bmsFamily.value_or("");
        const QByteArray& reply = f100->second;
        // It also needs family BMS40 or BMS50 and an F100 reply of exactly 7 bytes whose first
        // four bytes are 62 F1 00 00.
        if ((family == "BMS40" || family == "BMS50") && reply.size() == 7 &&
            reply.startsWith(QByteArray::fromHex("62F10000"))) {
            for (const MercedesPlanVariant& variant : group.variants) {
                applicable.push_back(&variant);
            }
            // Stays false when the group has no variants, so the empty check below still returns
            // no rules.
            familyFallback = !applicable.empty();
        }
    }
    if (applicable.empty()) {
        return {};
    }

    // DIDs and variant names are deduplicated in first-seen order, so the output rules follow the
    // plan's order.
    std::vector<std::string> dids;
    Json names = Json::array();
    for (const MercedesPlanVariant* variant : applicable) {
        if (std::find(names.begin(), names.end(), variant->name) == names.end()) {
            names.push_back(variant->name);
        }
        for (const MercedesReadRule& read : variant->reads) {
            if (std::find(dids.begin(), dids.end(), read.did) == dids.end()) {
                dids.push_back(read.did);
            }
        }
    }

    std::vector<MercedesReadRule> rules;
    for (const std::string& did : dids) {
        std::vector<const MercedesReadRule*> found;
        for (const MercedesPlanVariant* variant : applicable) {
            found.push_back(firstReadFor(*variant, did));
        }
        // Every DID in `dids` came from some applicable variant's reads, so at least one entry of
        // `found` is non-null.
        const MercedesReadRule* first = *std::find_if(found.begin(), found.end(),
                                                      [](const MercedesReadRule* r) { return r != nullptr; });
        MercedesReadRule rule = *first;
        // E.g. two variants reading the same DID with different decoding signatures give one raw
        // rule that keeps the first variant's other settings.
        const bool ambiguous = std::any_of(found.begin(), found.end(), [&](const MercedesReadRule* r) {
            return r == nullptr || r->decodingSignature != first->decodingSignature;
        });
        if (ambiguous) {
            rule.set("kind", "raw");
            rule.set("reason", kAmbiguous);
        }
        rule.set("module", group.module);
        rule.set("source", group.source);
        rule.set("variants", names);
        if (familyFallback) {
            // Marks rules taken from the family fallback rather than from an identity match.
            rule.set("applicability", "familyConsensusRequiresValidResponse");
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

MercedesReadoutValues MercedesReadoutDecoder::decode(const MercedesReadRule& rule, QByteArrayView data) {
    MercedesReadoutValues values;
    // Observations are set before any kind check, so raw and rejected reads still record their
    // origin.
    values.observations["module"] = rule.module;
    values.observations["did"] = rule.did;
    values.observations["variants"] = rule.variants;
    values.observations["source"] = rule.source;
    values.observations["vehicleValidated"] = false;

    if (rule.kind == "raw") {
        // A reason set by select's ambiguity check takes precedence over the generic text.
        values.warnings.push_back(rule.reason.value_or("Raw-only source definition."));
        return values;
    }
    if (rule.kind == "qualifiedCells") {
        // Cell dumps skip framingAccepted and the generic fields; cellDumpLayout checks their type
        // byte and length instead.
        qualifiedCells(rule, data, values);
        return values;
    }
    if (!framingAccepted(rule, data, values)) {
        return values;
    }
    const Json decoded = decodeFields(rule, data, values);
    if (rule.kind == "capacity") {
        publishCapacity(decoded, values);
    } else if (rule.kind == "ready") {
        if (decoded.contains("_ready")) {
            // Readiness is true only when _ready decodes to exactly 1.0; if the field was
            // rejected, the observation stays unset.
            values.observations["capacityCalculationReady"] = decoded["_ready"].get<double>() == 1.0;
        }
    } else {
        // Every decoded key is copied into fields, overwriting an existing key of the same name.
        for (const auto& [key, value] : decoded.items()) {
            values.fields[key] = value;
        }
    }
    // This runs after the fields are filled, so a summary can be withdrawn as a whole.
    checkSummary(rule.kind, values);
    return values;
}

bool MercedesReadoutDecoder::framingAccepted(const MercedesReadRule& rule, QByteArrayView data,
                                             MercedesReadoutValues& values) {
    // E.g. minimumBytes 12 rejects an 11-byte reply.
    if (rule.minimumBytes && static_cast<double>(data.size()) < *rule.minimumBytes) {
        values.warnings.push_back(kTruncated);
        return false;
    }
    // With a reserved mask, an empty reply fails as truncated, and so does any reserved bit set in
    // byte 0.
    if (rule.reservedMask && (data.isEmpty() || (byteAt(data, 0) & *rule.reservedMask) != 0)) {
        values.warnings.push_back(kTruncated);
        return false;
    }
    if (const auto& selector = rule.selector) {
        // A selector offset past the end counts as unknown instead of being read out of range.
        const bool known = selector->offset < data.size() &&
                           selector->allowed.contains(byteAt(data, static_cast<qsizetype>(selector->offset)));
        if (!known) {
            values.warnings.push_back("Unknown or missing battery type selector.");
            return false;
        }
        // The accepted selector byte is recorded as the battery type id.
        values.observations["batteryTypeId"] = byteAt(data, static_cast<qsizetype>(selector->offset));
    }
    return true;
}

std::optional<MercedesReadoutDecoder::FieldValue>
MercedesReadoutDecoder::fieldValue(const MercedesPlanField& field, QByteArrayView data, MercedesReadoutValues& values) {
    // Short spans warn, while the support-bit and invalid-range rejections below are silent.
    if (!detail::spanFits(data, field.offset, field.width)) {
        values.warnings.push_back(field.key + ": incomplete response.");
        return std::nullopt;
    }
    // Support bit N is tested in byte 0; e.g. supportBit 3 keeps the field for byte 0x08 and drops
    // it for 0x00.
    if (field.supportBit && (data.isEmpty() || (byteAt(data, 0) >> *field.supportBit & 1) == 0)) {
        return std::nullopt;
    }
    // Only the field's own bits count: a width that is not whole bytes must not let the
    // neighbouring bits of its last byte into the value.
    const std::uint64_t bits = detail::readUnsigned(data, field.offset, field.width, field.littleEndian, field.key);
    // E.g. bits 12 gives the mask 0x0FFF.
    const std::uint64_t mask = (std::uint64_t{1} << field.bits) - 1;
    auto raw = static_cast<std::int64_t>(bits & mask);
    // Two's complement over field.bits: with bits 12, raw 0xFFF has its top bit set and becomes
    // 4095 - 4096 = -1.
    if (field.isSigned && (raw >> (field.bits - 1) & 1)) {
        raw -= std::int64_t{1} << field.bits;
    }
    if (inInvalidRange(field, raw)) {
        return std::nullopt;
    }
    // Scaled as raw times factor plus add, then checked against inclusive min and max; NaN and
    // infinite results warn as well.
    const double value = static_cast<double>(raw) * field.factor + field.add;
    if (!std::isfinite(value) || value < field.min || value > field.max) {
        values.warnings.push_back(field.key + ": unavailable or outside the source/report range.");
        return std::nullopt;
    }
    return FieldValue{raw, value};
}

Json MercedesReadoutDecoder::decodeFields(const MercedesReadRule& rule, QByteArrayView data,
                                          MercedesReadoutValues& values) {
    Json decoded = Json::object();
    for (const MercedesPlanField& field : rule.fields) {
        const auto value = fieldValue(field, data, values);
        if (!value) {
            continue;
        }
        // A later field with the same key overwrites the value, while both fields keep their
        // evidence records.
        decoded[field.key] = value->value;
        // Each accepted field gets one evidence record holding both the raw integer and the scaled
        // value.
        values.fieldEvidence.push_back(Json{{"module", rule.module},
                                            {"did", rule.did},
                                            {"field", field.field},
                                            {"reportKey", field.key},
                                            {"value", value->value},
                                            {"raw", value->raw},
                                            {"unit", field.unit},
                                            {"source", rule.source},
                                            {"variants", rule.variants},
                                            {"responseId", rule.responseId},
                                            {"serviceId", rule.serviceId},
                                            {"byteOrderAssumption", field.littleEndian ? "little" : "big"},
                                            {"vehicleValidated", false}});
    }
    return decoded;
}

void MercedesReadoutDecoder::publishCapacity(const Json& decoded, MercedesReadoutValues& values) {
    // The whole decoded map is kept as an observation even when no SoH is published.
    values.observations["capacity"] = decoded;
    const auto relative = detail::numberOf(memberOf(decoded, "_relative"));
    const auto quality = detail::numberOf(memberOf(decoded, "_quality"));
    // Both values must be present and within 50 to 100 inclusive; e.g. relative 92 with quality 48
    // publishes no SoH.
    if (!relative || !quality || *relative < 50.0 || *relative > 100.0 || *quality < 50.0 || *quality > 100.0) {
        return;
    }
    values.fields["Battery SoH"] = *relative;
    values.observations["healthStatus"] = "manufacturerRelativeCapacityTrial";
    // The SoH evidence is a copy of the _relative record, renamed and given the quality
    // percentage.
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

const MercedesCellDumpLayout* MercedesReadoutDecoder::cellDumpLayout(const MercedesReadRule& rule,
                                                                     QByteArrayView data) {
    // A layout matches when byte 0 equals its battery type id and the reply length equals its
    // length exactly.
    const MercedesCellDumpLayout* matching = nullptr;
    for (const MercedesCellDumpLayout& layout : rule.layouts) {
        if (!data.isEmpty() && layout.batteryTypeId == byteAt(data, 0) && layout.length == data.size()) {
            if (matching) {
                // Two matching layouts count as ambiguous and yield no layout, the same as none.
                return nullptr;
            }
            matching = &layout;
        }
    }
    return matching;
}

void MercedesReadoutDecoder::qualifiedCells(const MercedesReadRule& rule, QByteArrayView data,
                                            MercedesReadoutValues& values) {
    const MercedesCellDumpLayout* found = cellDumpLayout(rule, data);
    if (!found) {
        values.warnings.push_back("Cell dump selector/length does not match a source layout.");
        return;
    }
    const MercedesCellDumpLayout& layout = *found;
    std::vector<detail::QualifiedSlot> cells;
    std::vector<std::pair<int, unsigned>> qualifiersAndRaws;
    for (std::int64_t i = 0; i < layout.count; ++i) {
        // Each slot lies stride bytes after the header: module id, member id, qualifier, then a
        // big-endian 16-bit raw; e.g. headerBytes 2 and stride 5 put slot 1 at 7, its raw in bytes
        // 10 and 11.
        const qsizetype base = layout.headerBytes + i * layout.stride;
        const int qualifier = byteAt(data, base + 2);
        const unsigned raw = static_cast<unsigned>(byteAt(data, base + 3)) << 8 | byteAt(data, base + 4);
        // 0xFFFE and 0xFFFF stand for a reading the controller does not have.
        cells.push_back({byteAt(data, base), byteAt(data, base + 1), detail::isKnownQualifier(qualifier),
                         qualifier == 0 && raw < 0xFFFE, raw});
        // Qualifiers and raw codes are kept in a vector index-aligned with `cells` for the
        // per-item records below.
        qualifiersAndRaws.emplace_back(qualifier, raw);
    }
    const detail::QualifiedArray array = detail::readQualifiedArray(cells, detail::kCellVoltages, layout.itemsPerModule,
                                                                    true);
    // The dump is structurally valid only if every run check passes and, in the loop below, no
    // reading has a blocking status.
    bool structurallyValid = std::all_of(array.runsPass.begin(), array.runsPass.end(), [](bool pass) { return pass; });
    Json items = Json::array();
    std::vector<double> volts;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const detail::QualifiedReading& reading = array.readings[i];
        structurallyValid = structurallyValid && !detail::isBlockingStatus(reading.status);
        if (reading.value) {
            volts.push_back(*reading.value);
        }
        items.push_back(Json{{"moduleId", cells[i].moduleId},
                             {"cellId", cells[i].memberId},
                             {"qualifier", qualifiersAndRaws[i].first},
                             {"raw", qualifiersAndRaws[i].second},
                             {"value", reading.value ? Json(*reading.value) : Json()},
                             {"status", reading.value ? "valid" : "unavailableOrInvalid"}});
    }
    // E.g. 96 slots with 94 values give invalidSlots 2 and complete false.
    const auto expected = static_cast<std::int64_t>(items.size());
    const auto validCount = static_cast<std::int64_t>(volts.size());
    values.observations["batteryTypeId"] = byteAt(data, 0);
    values.observations["arrayItems"] = items;
    values.observations["sourceLayout"] = layout.id;
    values.observations["arrayQuality"] = Json{{"expectedSlots", expected},
                                               {"validSlots", validCount},
                                               {"invalidSlots", expected - validCount},
                                               {"complete", expected == validCount},
                                               {"structurallyValid", structurallyValid}};
    // The item, layout and quality observations above are kept even when nothing is published.
    if (!structurallyValid || volts.empty()) {
        values.warnings.push_back("Cell dump structure/qualifiers failed validation; raw response retained.");
        return;
    }
    // A partial array is still published when the structure passes and at least one slot has a
    // value.
    publishCells(rule, layout, volts, expected, values);
}

void MercedesReadoutDecoder::publishCells(const MercedesReadRule& rule, const MercedesCellDumpLayout& layout,
                                          const std::vector<double>& volts, std::int64_t expected,
                                          MercedesReadoutValues& values) {
    const auto validCount = static_cast<std::int64_t>(volts.size());
    // `volts` is non-empty here, so dereferencing min_element and max_element and dividing by
    // validCount are defined.
    double sum = 0.0;
    for (const double value : volts) {
        sum += value;
    }
    // Only the valid voltages are listed, so positions in this list stop matching slots once any
    // slot is unavailable.
    values.fields["Cell Voltages (V)"] = volts;
    values.fields["Min Cell Voltage"] = *std::min_element(volts.begin(), volts.end());
    values.fields["Max Cell Voltage"] = *std::max_element(volts.begin(), volts.end());
    values.fields["Avg Cell Voltage"] = sum / static_cast<double>(validCount);
    // The four evidence records share the slot counts and carry no raw value, since each comes
    // from many slots.
    for (const char* key : {"Cell Voltages (V)", "Min Cell Voltage", "Max Cell Voltage", "Avg Cell Voltage"}) {
        values.fieldEvidence.push_back(Json{{"module", rule.module},
                                            {"did", rule.did},
                                            {"reportKey", key},
                                            {"sourceLayout", layout.id},
                                            {"source", rule.source},
                                            {"variants", rule.variants},
                                            {"validSlots", validCount},
                                            {"unavailableSlots", expected - validCount},
                                            {"status", "qualifiedRecordLayoutMatched"},
                                            {"vehicleValidated", false}});
    }
}

} // namespace kelvara
