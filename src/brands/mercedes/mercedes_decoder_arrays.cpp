// Multi-slot DIDs of the battery controller: BMS40 cell arrays and BMS50 module records. A
// payload is decoded only when exactly one saved layout of the profile explains its length.
#include "brands/mercedes/mercedes_decoder.h"

#include "core/error.h"
#include "core/hex.h"
#include "brands/mercedes/mercedes_profile_reading.h"
#include "brands/mercedes/mercedes_qualified_slots.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kelvara {

using detail::integerOf;
using detail::memberOf;
using detail::objectOf;
using detail::requiredInteger;

namespace {

const detail::SlotScale& scaleOf(const std::string& did) {
    return did == "0208" ? detail::kCellVoltages : detail::kCellTemperatures;
}

std::string layoutName(const Json& layout, const std::string& did) {
    return "Saved layout " + jsonText(memberOf(layout, "id")) + " of " + did;
}

const Json& recordMember(const Json& record, const char* preferred, const char* fallback) {
    const Json& first = memberOf(record, preferred);
    return first.is_null() ? memberOf(record, fallback) : first;
}

// One field of a BMS50 record, checked against the record it must stay inside.
struct RecordField {
    std::string name;
    std::int64_t offset{};
    std::int64_t bytes{};
    const Json* specialValues{};
};

std::vector<RecordField> recordFields(const Json& layout, std::int64_t stride, const std::string& what) {
    const Json& fields = memberOf(layout, "fields");
    if (!fields.is_array()) {
        throw FormatError(what + " needs a list of record fields.");
    }
    std::vector<RecordField> result;
    for (const Json& field : fields) {
        if (!field.is_object()) {
            continue;
        }
        const std::int64_t offset = requiredInteger(field, "byte", what);
        const std::int64_t bits = requiredInteger(field, "bit_length", what);
        if (bits < 8 || bits > 32 || bits % 8 != 0 || offset < 0 || offset + bits / 8 > stride) {
            throw FormatError(what + " has a record field that reads past its own record.");
        }
        result.push_back({jsonText(memberOf(field, "field")), offset, bits / 8, &memberOf(field, "special_values")});
    }
    return result;
}

} // namespace

std::vector<Json> MercedesDecoder::layouts(const Json& profile, const std::string& did) {
    const Json& saved = memberOf(objectOf(memberOf(objectOf(memberOf(profile, "decoder")), "layouts")), did);
    if (saved.is_null()) {
        return {};
    }
    if (!saved.is_array()) {
        throw FormatError("The saved layouts of " + did + " are not a list.");
    }
    std::vector<Json> result;
    std::copy_if(saved.begin(), saved.end(), std::back_inserter(result), [](const Json& l) { return l.is_object(); });
    return result;
}

void MercedesDecoder::arrayCandidates(const Json& profile, const std::string& did, QByteArrayView data,
                                      MercedesDecodeResult& result, bool littleEndian) {
    const bool voltages = did == "0208";
    const std::int64_t prefix = voltages ? 4 : 1;
    if (data.size() < prefix) {
        result.warnings.push_back("Incomplete array count prefix.");
        return;
    }
    const auto count = static_cast<std::int64_t>(detail::readUnsigned(data, 0, prefix, littleEndian, "Array count"));
    if (count == 0 || count > 4096 || (!voltages && count == 255)) {
        result.warnings.push_back("Unavailable, empty or excessive array count.");
        return;
    }
    std::vector<Json> matching;
    for (const Json& layout : layouts(profile, did)) {
        const auto total = detail::multiplyAdd(requiredInteger(layout, "stride", layoutName(layout, did)), count, prefix);
        if (total && *total == data.size()) {
            matching.push_back(layout);
        }
    }
    if (matching.size() != 1) {
        result.warnings.push_back(
            "Array length does not select a unique saved template candidate; no stride is guessed.");
        return;
    }
    const Json& layout = matching.front();
    const std::string what = layoutName(layout, did);
    const std::int64_t stride = requiredInteger(layout, "stride", what);
    if (stride < 2) {
        throw FormatError(what + " has a stride too short for its slot values.");
    }
    const bool identities = stride == (voltages ? 4 : 5);
    const detail::SlotScale& scale = scaleOf(did);
    std::set<std::int64_t> seen;
    Json items = Json::array();
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t base = prefix + stride * i;
        const auto raw = detail::readUnsigned(data, base + (identities ? 2 : 0), 2, littleEndian, what);
        const int validity = voltages ? 0 : byteAt(data, static_cast<qsizetype>(base + stride - 1));
        const bool qualified = voltages ? raw != 0xFFFF : raw <= 320 && validity == 1;
        const double value = scale.physical(static_cast<double>(raw));
        const bool inRange = qualified && scale.low <= value && value <= scale.high;
        const int packId = identities ? byteAt(data, static_cast<qsizetype>(base)) : 0;
        const int cellId = identities ? byteAt(data, static_cast<qsizetype>(base + 1)) : 0;
        const std::int64_t key = identities ? (packId << 8 | cellId) : (std::int64_t{1} << 20) + i;
        const bool unique = seen.insert(key).second;
        const bool unavailable = voltages ? raw == 0xFFFF : raw > 320 || validity == 0 || validity == 255;
        const char* status = !unique       ? "duplicateIdentity"
                             : inRange     ? "valid"
                             : unavailable ? "unavailableOrInvalid"
                                           : "physicalRangeRejected";
        Json item = {{"slot", i + 1}};
        if (identities) {
            item["packId"] = packId;
            item[voltages ? "cellId" : "sensorId"] = cellId;
        }
        item["raw"] = raw;
        item["value"] = std::string_view(status) == "valid" ? Json(value) : Json();
        if (!voltages) {
            item["validityRaw"] = validity;
        }
        item["status"] = status;
        items.push_back(std::move(item));
    }
    result.observations["arrayLayoutCandidate"] = memberOf(layout, "id");
    result.observations["arrayItems"] = items;
    publishArray(did, items, result, layout);
}

bool MercedesDecoder::bms50Records(const Json& profile, const std::string& did, QByteArrayView data,
                                   MercedesDecodeResult& result, bool littleEndian) {
    const int selector = data.isEmpty() ? 0 : byteAt(data, 0);
    if (selector < 1 || selector > 3) {
        result.warnings.push_back("BMS50 array/capacity selector has no saved battery type.");
        return false;
    }
    result.observations["batteryTypeId"] = selector;

    const std::vector<Json> saved = layouts(profile, did);
    std::vector<const Json*> candidates;
    for (const Json& layout : saved) {
        candidates.push_back(&layout);
    }
    const auto matching = detail::exactLayouts(candidates, selector, data.size(),
                                               [&did](const Json& layout) { return layoutName(layout, did); });
    if (matching.size() != 1) {
        result.warnings.push_back("BMS50 " + did +
                                  " selector and exact payload length do not match a saved module iterator.");
        return false;
    }
    const Json& layout = *matching.front();
    const std::string what = layoutName(layout, did);
    const std::int64_t count = requiredInteger(layout, "count", what);
    const std::int64_t stride = requiredInteger(layout, "stride", what);
    const std::int64_t header = requiredInteger(layout, "headerBytes", what);
    if (count < 0 || stride < 1 || header < 0) {
        throw FormatError(what + " has a negative count, header or stride.");
    }
    const std::vector<RecordField> fields = recordFields(layout, stride, what);
    const bool array = did == "0208" || did == "0202";
    const std::int64_t itemsPerModule = array ? requiredInteger(layout, "itemsPerModule", what) : 1;
    if (itemsPerModule < 1) {
        throw FormatError(what + " needs a positive 'itemsPerModule'.");
    }

    const detail::SlotScale& scale = scaleOf(did);
    const char* memberKey = did == "0208" ? "cellId" : "sensorId";
    std::set<std::string> identities;
    std::set<std::string> moduleIds;
    Json records = Json::array();
    for (std::int64_t i = 0; i < count; ++i) {
        Json record = {{"slot", i + 1}};
        std::optional<std::string> unavailableField;
        for (const RecordField& field : fields) {
            const auto raw =
                detail::readUnsigned(data, header + stride * i + field.offset, field.bytes, littleEndian, what);
            record[field.name] = raw;
            if (!unavailableField &&
                detail::matchingSpecialValue(*field.specialValues, static_cast<double>(raw), what)) {
                unavailableField = field.name;
            }
        }
        bool available = !unavailableField;
        if (unavailableField) {
            record["unavailableField"] = *unavailableField;
        }
        bool known = true;
        if (const auto qualifier = integerOf(memberOf(record, "Signal_Qualifier"))) {
            known = detail::isKnownQualifier(*qualifier);
            available = available && *qualifier == 0;
        }
        const Json moduleId = recordMember(record, "Module_Number", "String_Number");
        record["moduleId"] = moduleId;

        if (array) {
            const Json memberId = memberOf(record, did == "0208" ? "Cell_Number_in_Module" : "Temerature_Sensor_Number");
            record[memberKey] = memberId;
            const Json raw = memberOf(record, did == "0208" ? "Voltage" : "Temperature");
            const double value = raw.is_number() ? scale.physical(raw.get<double>()) : std::nan("");
            const bool inRange = scale.low <= value && value <= scale.high;
            const bool unique = identities.insert(dumpCompact(Json::array({moduleId, memberId}))).second;
            const char* status = detail::slotStatus(known, unique, available, inRange);
            record["raw"] = raw;
            record["value"] = std::string_view(status) == "valid" ? Json(value) : Json();
            record["status"] = status;
        } else {
            // A copy: adding members to the record below may move its storage.
            const Json capacity =
                recordMember(record, did == "0302" ? "Initial_Battery_Capacity_Module" : "Current_absolute_capacity",
                             "Initial_Battery_Capacity_Modul");
            if (did == "0304") {
                const Json qualityRaw = memberOf(record, "Current_capacity_quality");
                const std::optional<double> quality =
                    qualityRaw.is_number() ? std::optional<double>(qualityRaw.get<double>() / 10.0) : std::nullopt;
                record["qualityPercent"] = quality ? Json(*quality) : Json();
                available = available && !(quality && *quality > 100.0);
            }
            available = moduleIds.insert(jsonText(moduleId)).second && available;
            const bool valid = available && capacity.is_number() && capacity.get<double>() > 0.0;
            record["capacityAs"] = valid ? capacity : Json();
            record["capacityAh"] = valid ? Json(capacity.get<double>() / 3600.0) : Json();
            record["status"] = valid ? "valid" : "unavailableOrInvalid";
        }
        records.push_back(std::move(record));
    }

    if (array) {
        // A module group is trusted only when its records name one module that no earlier
        // group named; a trailing group shorter than itemsPerModule never passes.
        std::vector<Json> recordModules;
        for (const Json& record : records) {
            recordModules.push_back(record["moduleId"]);
        }
        const std::vector<bool> passes = detail::moduleRunsPass(recordModules, itemsPerModule, false);
        for (std::size_t run = 0; run < passes.size(); ++run) {
            if (passes[run]) {
                continue;
            }
            const auto first = static_cast<std::int64_t>(run) * itemsPerModule;
            for (std::int64_t i = first; i < std::min(count, first + itemsPerModule); ++i) {
                records[static_cast<std::size_t>(i)]["status"] = "moduleGroupingMismatch";
                records[static_cast<std::size_t>(i)]["value"] = nullptr;
            }
        }
    }

    result.observations["selectedSourceLayout"] = memberOf(layout, "id");
    result.observations["layoutSelectionStatus"] = "selectorAndExactSourceIteratorLengthMatched";
    if (array) {
        publishArray(did, records, result, layout);
        return true;
    }
    result.observations["capacityItems"] = records;
    result.observations["capacityScope"] = selector == 3 && did == "0304" ? "string" : "module";
    result.fieldEvidence.push_back(Json{{"did", did},
                                        {"layoutId", memberOf(layout, "id")},
                                        {"sourceModuleIteratorId", memberOf(layout, "moduleIteratorId")},
                                        {"sourceStructureId", memberOf(layout, "structureId")},
                                        {"unit", "As"},
                                        {"conversionToAh", "As/3600"},
                                        {"vehicleValidated", false}});
    return true;
}

void MercedesDecoder::publishArray(const std::string& did, const Json& items, MercedesDecodeResult& result,
                                   const Json& layout) {
    const std::string reportKey = scaleOf(did).reportKey;
    Json values = Json::array();
    bool blocked = false;
    for (const Json& item : items) {
        const std::string status = jsonText(memberOf(item, "status"));
        if (status == "valid") {
            values.push_back(memberOf(item, "value").get<double>());
        }
        blocked = blocked || detail::isBlockingStatus(status);
    }
    const auto expected = static_cast<std::int64_t>(items.size());
    const auto valid = static_cast<std::int64_t>(values.size());
    const std::int64_t invalid = expected - valid;
    result.observations["arrayItems"] = items;
    result.observations["arrayQuality"] = Json{{"expectedSlots", expected},
                                               {"validSlots", valid},
                                               {"invalidSlots", invalid},
                                               {"complete", invalid == 0},
                                               {"reportValues", "Valid readings in wire order; original indices "
                                                                "and IDs remain in arrayItems"}};
    if (blocked || values.empty()) {
        result.warnings.push_back(reportKey +
                                  " has no publishable array: invalid physical values, duplicate IDs or no valid "
                                  "readings.");
        return;
    }
    result.fields[reportKey] = values;
    const Json& container = memberOf(layout, "containerId");
    result.fieldEvidence.push_back(
        Json{{"did", did},
             {"reportKey", reportKey},
             {"layoutId", memberOf(layout, "id")},
             {"sourceContainerId", container.is_null() ? memberOf(layout, "moduleIteratorId") : container},
             {"sourceStructureId", memberOf(layout, "structureId")},
             {"expectedSlots", expected},
             {"validSlots", valid},
             {"invalidSlots", invalid},
             {"status", invalid > 0 ? "partialSourceLayoutMatched" : "sourceLayoutMatched"},
             {"vehicleValidated", false}});
    if (invalid > 0) {
        result.warnings.push_back(reportKey + " contains " + std::to_string(invalid) +
                                  " unavailable/invalid-qualified slots; their original IDs remain in the capture.");
    }
}

} // namespace kelvara
