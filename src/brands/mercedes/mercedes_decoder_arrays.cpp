// Multi-slot DIDs of the battery controller: BMS40 cell arrays and BMS50 module records. A
// payload is decoded only when exactly one saved layout of the profile explains its length.
#include "brands/mercedes/mercedes_decoder.h"

#include "core/hex.h"
#include "brands/mercedes/mercedes_profile_reading.h"
#include "brands/mercedes/mercedes_qualified_slots.h"

#include <algorithm>
#include <set>

namespace kelvara {

using detail::integerOf;
using detail::memberOf;

namespace {

// Any kind other than cellVoltages gets the temperature scale, so only the two array kinds give a
// meaningful result.
const detail::SlotScale& scaleOf(MercedesCoreDid did) {
    return did == MercedesCoreDid::cellVoltages ? detail::kCellVoltages : detail::kCellTemperatures;
}

// bms50Records uses this to send module records to moduleArray; every other kind goes to
// moduleCapacities.
bool isArray(MercedesCoreDid did) {
    return did == MercedesCoreDid::cellVoltages || did == MercedesCoreDid::cellTemperatures;
}

// The fallback is taken whenever the preferred member reads as null, so a record that uses either
// source spelling yields the same value.
const Json& recordMember(const Json& record, const char* preferred, const char* fallback) {
    const Json& first = memberOf(record, preferred);
    return first.is_null() ? memberOf(record, fallback) : first;
}

// One BMS50 record: its fields under their source names, and what they say of its availability.
struct ModuleRecord {
    // Starts as {"slot": index + 1}, then gains one member per layout field, plus
    // "unavailableField" and "moduleId".
    Json record;
    // Cleared when any field hits one of its special values, or when a Signal_Qualifier is present
    // and not zero.
    bool available{true};
    // Stays true for records that carry no Signal_Qualifier.
    bool knownQualifier{true};
};

// Each field is read at headerBytes + stride * index + field.offset. For example, header 1, stride
// 8, index 2 and offset 4 give byte 21. moduleLayout has already matched the exact payload length,
// and recordFields keeps every field inside its stride, so each read falls within the payload.
ModuleRecord readModuleRecord(const MercedesSavedLayout& layout, QByteArrayView data, std::int64_t index,
                              bool littleEndian) {
    ModuleRecord result{Json{{"slot", index + 1}}};
    std::optional<std::string> unavailableField;
    for (const MercedesRecordField& field : layout.fields) {
        const auto raw = detail::readUnsigned(data, layout.headerBytes + layout.stride * index + field.offset,
                                              field.bytes, littleEndian, layout.name);
        result.record[field.name] = raw;
        // Only the first field that matches a special value is named; later matches do not replace
        // it.
        if (!unavailableField && matchingSpecialValue(field.specialValues, static_cast<double>(raw))) {
            unavailableField = field.name;
        }
    }
    result.available = !unavailableField;
    if (unavailableField) {
        result.record["unavailableField"] = *unavailableField;
    }
    // The qualifier affects two things. An unknown code is flagged through knownQualifier, and any
    // non-zero code makes the record unavailable, even when no field hit a special value.
    if (const auto qualifier = integerOf(memberOf(result.record, "Signal_Qualifier"))) {
        result.knownQualifier = detail::isKnownQualifier(*qualifier);
        result.available = result.available && *qualifier == 0;
    }
    // The id comes from Module_Number, or from String_Number when Module_Number is null.
    // moduleArray and moduleCapacities group and deduplicate records by this member.
    result.record["moduleId"] = recordMember(result.record, "Module_Number", "String_Number");
    return result;
}

} // namespace

// The expected payload is stride * count + prefix bytes. For example, 96 slots of stride 2 with a
// 4-byte prefix need 196 bytes. A layout whose total cannot be computed never matches. A second
// match returns null at once, so an ambiguous length decodes nothing.
const MercedesSavedLayout* MercedesDecoder::slotLayout(const Reading& reading, std::int64_t count,
                                                       std::int64_t prefix) {
    const MercedesSavedLayout* matching = nullptr;
    for (const MercedesSavedLayout& layout : reading.profile.layoutsOf(reading.did)) {
        const auto total = detail::multiplyAdd(layout.stride, count, prefix);
        if (total && *total == reading.data.size()) {
            if (matching) {
                return nullptr;
            }
            matching = &layout;
        }
    }
    return matching;
}

// Voltage arrays start with a 4-byte slot count and temperature arrays with a 1-byte count. The
// slot stride is never assumed: it comes only from the single saved layout that the payload length
// selects.
void MercedesDecoder::arrayCandidates(const Reading& reading) {
    const QByteArrayView data = reading.data;
    MercedesDecodeResult& result = reading.result;
    const bool littleEndian = reading.profile.littleEndian();
    const bool voltages = reading.kind == MercedesCoreDid::cellVoltages;
    const std::int64_t prefix = voltages ? 4 : 1;
    if (data.size() < prefix) {
        result.warnings.push_back("Incomplete array count prefix.");
        return;
    }
    const auto count = static_cast<std::int64_t>(detail::readUnsigned(data, 0, prefix, littleEndian, "Array count"));
    // For the 1-byte temperature count, 255 means unavailable. Counts above 4096 are rejected
    // before any length arithmetic.
    if (count == 0 || count > 4096 || (!voltages && count == 255)) {
        result.warnings.push_back("Unavailable, empty or excessive array count.");
        return;
    }
    const MercedesSavedLayout* found = slotLayout(reading, count, prefix);
    if (!found) {
        result.warnings.push_back(
            "Array length does not select a unique saved template candidate; no stride is guessed.");
        return;
    }
    const MercedesSavedLayout& layout = *found;
    const std::int64_t stride = layout.stride;
    // Only these strides carry identity bytes. A 4-byte voltage slot is pack, cell, raw(2). A
    // 5-byte temperature slot is pack, sensor, raw(2), validity. Other strides hold the raw value
    // at the slot start.
    const bool identities = stride == (voltages ? 4 : 5);
    const detail::SlotScale& scale = scaleOf(reading.kind);
    std::set<std::int64_t> seen;
    Json items = Json::array();
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t base = prefix + stride * i;
        const auto raw = detail::readUnsigned(data, base + (identities ? 2 : 0), 2, littleEndian, layout.name);
        // In every temperature slot, the validity byte is the slot's last byte, whatever the
        // stride.
        const int validity = voltages ? 0 : byteAt(data, base + stride - 1);
        // Voltages are qualified unless raw is 0xFFFF. Temperatures need raw <= 320 and a validity
        // byte of exactly 1.
        const bool qualified = voltages ? raw != 0xFFFF : raw <= 320 && validity == 1;
        const double value = scale.physical(static_cast<double>(raw));
        const bool inRange = qualified && scale.low <= value && value <= scale.high;
        const int packId = identities ? byteAt(data, base) : 0;
        const int cellId = identities ? byteAt(data, base + 1) : 0;
        // Without identities, each key is 2^20 + i. This lies above every possible pack<<8|cell
        // value (at most 65535), so only real identities can collide.
        const std::int64_t key = identities ? (packId << 8 | cellId) : (std::int64_t{1} << 20) + i;
        const bool unique = seen.insert(key).second;
        // This differs from !qualified. A temperature with a validity byte such as 2 is not called
        // unavailable, so it ends up as physicalRangeRejected.
        const bool unavailable = voltages ? raw == 0xFFFF : raw > 320 || validity == 0 || validity == 255;
        // A duplicate identity outranks everything else, even a value that is in range.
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
        // Only a valid slot publishes its physical value; every other status stores null.
        item["value"] = std::string_view(status) == "valid" ? Json(value) : Json();
        if (!voltages) {
            item["validityRaw"] = validity;
        }
        item["status"] = status;
        items.push_back(std::move(item));
    }
    // publishArray writes arrayItems again with the same items and adds arrayQuality.
    result.observations["arrayLayoutCandidate"] = layout.id;
    result.observations["arrayItems"] = items;
    publishArray(reading, items, layout);
}

// A layout matches only when it belongs to the selected battery type and its full length
// (headerBytes + count * stride) equals the payload size. Two matches give null, as in slotLayout.
const MercedesSavedLayout* MercedesDecoder::moduleLayout(const Reading& reading, int selector) {
    const MercedesSavedLayout* matching = nullptr;
    for (const MercedesSavedLayout& layout : reading.profile.layoutsOf(reading.did)) {
        const auto length = layout.length();
        if (layout.batteryTypeId == selector && length && *length == reading.data.size()) {
            if (matching) {
                return nullptr;
            }
            matching = &layout;
        }
    }
    return matching;
}

bool MercedesDecoder::bms50Records(const Reading& reading) {
    MercedesDecodeResult& result = reading.result;
    // An empty payload reads as selector 0 and so takes the warning below.
    const int selector = reading.data.isEmpty() ? 0 : byteAt(reading.data, 0);
    if (selector < 1 || selector > 3) {
        result.warnings.push_back("BMS50 array/capacity selector has no saved battery type.");
        // Both failure paths return false and leave only a warning. A selector that passes is
        // recorded in batteryTypeId before the layout search.
        return false;
    }
    result.observations["batteryTypeId"] = selector;
    const MercedesSavedLayout* layout = moduleLayout(reading, selector);
    if (!layout) {
        result.warnings.push_back("BMS50 " + reading.did +
                                  " selector and exact payload length do not match a saved module iterator.");
        return false;
    }
    Json records = Json::array();
    std::vector<bool> available;
    std::vector<bool> knownQualifiers;
    // The layout's fixed count drives the loop; the matched length guarantees room for every
    // record.
    for (std::int64_t i = 0; i < layout->count; ++i) {
        ModuleRecord record = readModuleRecord(*layout, reading.data, i, reading.profile.littleEndian());
        records.push_back(std::move(record.record));
        available.push_back(record.available);
        knownQualifiers.push_back(record.knownQualifier);
    }
    result.observations["selectedSourceLayout"] = layout->id;
    result.observations["layoutSelectionStatus"] = "selectorAndExactSourceIteratorLengthMatched";
    if (isArray(reading.kind)) {
        moduleArray(reading, *layout, std::move(records), available, knownQualifiers);
    } else {
        moduleCapacities(reading, *layout, selector, std::move(records), std::move(available));
    }
    return true;
}

void MercedesDecoder::moduleArray(const Reading& reading, const MercedesSavedLayout& layout, Json records,
                                  const std::vector<bool>& available, const std::vector<bool>& knownQualifiers) {
    const bool voltages = reading.kind == MercedesCoreDid::cellVoltages;
    const char* memberKey = voltages ? "cellId" : "sensorId";
    std::vector<detail::QualifiedSlot> qualified;
    for (std::size_t i = 0; i < records.size(); ++i) {
        Json& record = records[i];
        // A copy: adding the member below may move the record's storage.
        const Json memberId = memberOf(record, voltages ? "Cell_Number_in_Module" : "Temerature_Sensor_Number");
        record[memberKey] = memberId;
        const Json& raw = memberOf(record, voltages ? "Voltage" : "Temperature");
        // raw is only a reference into record. It is used here, before anything else is added to
        // the record.
        qualified.push_back({record["moduleId"], memberId, knownQualifiers[i], available[i],
                             raw.is_number() ? std::optional<double>(raw.get<double>()) : std::nullopt});
    }
    // A module group is trusted only when its records name one module that no earlier group
    // named; a trailing group shorter than itemsPerModule never passes.
    const detail::QualifiedArray array = detail::readQualifiedArray(qualified, scaleOf(reading.kind),
                                                                    layout.itemsPerModule, false);
    for (std::size_t i = 0; i < records.size(); ++i) {
        Json& record = records[i];
        const detail::QualifiedReading& slot = array.readings[i];
        // Record i belongs to module group i / itemsPerModule. For example, with 12 items per
        // module, record 25 falls in group 2, and a failed group blanks the value of every record
        // in it.
        const bool grouped = array.runsPass[i / static_cast<std::size_t>(layout.itemsPerModule)];
        // This is a copy, because the assignments below add members and may move the record's
        // storage.
        const Json raw = memberOf(record, voltages ? "Voltage" : "Temperature");
        record["raw"] = raw;
        record["value"] = grouped && slot.value ? Json(*slot.value) : Json();
        record["status"] = grouped ? slot.status : "moduleGroupingMismatch";
    }
    publishArray(reading, records, layout);
}

void MercedesDecoder::moduleCapacities(const Reading& reading, const MercedesSavedLayout& layout, int selector,
                                       Json records, std::vector<bool> available) {
    const bool present = reading.kind == MercedesCoreDid::presentCapacity;
    std::set<std::string> moduleIds;
    for (std::size_t i = 0; i < records.size(); ++i) {
        Json& record = records[i];
        // A copy: adding members to the record below may move its storage.
        const Json capacity = recordMember(record,
                                           present ? "Current_absolute_capacity" : "Initial_Battery_Capacity_Module",
                                           "Initial_Battery_Capacity_Modul");
        bool valid = available[i];
        if (present) {
            const Json qualityRaw = memberOf(record, "Current_capacity_quality");
            // Quality is stored in tenths of a percent, so raw 975 gives 97.5%.
            const std::optional<double> quality = qualityRaw.is_number()
                                                      ? std::optional<double>(qualityRaw.get<double>() / 10.0)
                                                      : std::nullopt;
            record["qualityPercent"] = quality ? Json(*quality) : Json();
            // Only a quality above 100% invalidates the record; a missing quality does not.
            valid = valid && !(quality && *quality > 100.0);
        }
        // The insert runs before the && so that every record's moduleId is registered. Any later
        // record with the same id then becomes invalid, even if the first one was invalid itself.
        valid = moduleIds.insert(jsonText(record["moduleId"])).second && valid;
        valid = valid && capacity.is_number() && capacity.get<double>() > 0.0;
        record["capacityAs"] = valid ? capacity : Json();
        // Capacities are in ampere-seconds, so 180000 As gives 50 Ah.
        record["capacityAh"] = valid ? Json(capacity.get<double>() / 3600.0) : Json();
        record["status"] = valid ? "valid" : "unavailableOrInvalid";
    }
    MercedesDecodeResult& result = reading.result;
    result.observations["capacityItems"] = std::move(records);
    // The capacity is called string-scoped only for present capacity with selector 3; every other
    // case is module-scoped.
    result.observations["capacityScope"] = selector == 3 && present ? "string" : "module";
    result.fieldEvidence.push_back(Json{{"did", reading.did},
                                        {"layoutId", layout.id},
                                        {"sourceModuleIteratorId", layout.moduleIteratorId},
                                        {"sourceStructureId", layout.structureId},
                                        {"unit", "As"},
                                        {"conversionToAh", "As/3600"},
                                        {"vehicleValidated", false}});
}

// Valid values are collected in wire order. A single blocking status anywhere blocks the whole
// array, even when other slots are valid.
void MercedesDecoder::publishArray(const Reading& reading, const Json& items, const MercedesSavedLayout& layout) {
    MercedesDecodeResult& result = reading.result;
    const std::string reportKey = scaleOf(reading.kind).reportKey;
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
    // The invalid count includes every slot whose status is not "valid", such as duplicates and
    // rejected values.
    const std::int64_t invalid = expected - valid;
    result.observations["arrayItems"] = items;
    result.observations["arrayQuality"] = Json{{"expectedSlots", expected},
                                               {"validSlots", valid},
                                               {"invalidSlots", invalid},
                                               {"complete", invalid == 0},
                                               {"reportValues", "Valid readings in wire order; original indices "
                                                                "and IDs remain in arrayItems"}};
    // Nothing reaches fields when the array is blocked or has no valid value; arrayItems and
    // arrayQuality are kept in observations either way.
    if (blocked || values.empty()) {
        result.warnings.push_back(reportKey +
                                  " has no publishable array: invalid physical values, duplicate IDs or no valid "
                                  "readings.");
        return;
    }
    result.fields[reportKey] = values;
    result.fieldEvidence.push_back(
        Json{{"did", reading.did},
             {"reportKey", reportKey},
             {"layoutId", layout.id},
             {"sourceContainerId", layout.containerId.is_null() ? layout.moduleIteratorId : layout.containerId},
             {"sourceStructureId", layout.structureId},
             {"expectedSlots", expected},
             {"validSlots", valid},
             {"invalidSlots", invalid},
             {"status", invalid > 0 ? "partialSourceLayoutMatched" : "sourceLayoutMatched"},
             {"vehicleValidated", false}});
    // A partial array is still published, with a warning giving how many slots were dropped.
    if (invalid > 0) {
        result.warnings.push_back(reportKey + " contains " + std::to_string(invalid) +
                                  " unavailable/invalid-qualified slots; their original IDs remain in the capture.");
    }
}

} // namespace kelvara
