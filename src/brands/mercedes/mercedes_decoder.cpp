#include "brands/mercedes/mercedes_decoder.h"

#include "core/error.h"
#include "core/hex.h"
#include "core/text.h"
#include "brands/decoders/vin_bytes.h"
#include "brands/mercedes/mercedes_profile_reading.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kelvara {

using detail::integerOf;
using detail::memberOf;
using detail::numberOf;
using detail::objectOf;

namespace {

constexpr const char* kVehicleUnvalidated = "databaseDerivedNotVehicleValidated";

bool isFourHexDigits(const std::string& did) {
    return did.size() == 4 && std::all_of(did.begin(), did.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

bool isIdentityDid(const std::string& did) {
    static const std::array<const char*, 6> identities{"F100", "F111", "F121", "F150", "F151", "0210"};
    return std::any_of(identities.begin(), identities.end(), [&](const char* id) { return did == id; });
}

bool carriesBms50Selector(const std::string& did) {
    return did == "0201" || did == "0203" || did == "0206" || did == "0207" || did == "0304";
}

// The text by which two definitions of one field are told to share a layout.
std::string layoutIdentity(const Json& definition) {
    const Json& conversion = memberOf(definition, "conversion");
    const std::array<const Json*, 6> parts{&memberOf(definition, "response_byte"), &memberOf(definition, "bit_position"),
                                           &memberOf(definition, "bit_length"),    &memberOf(conversion, "n0"),
                                           &memberOf(conversion, "n1"),            &memberOf(conversion, "d0")};
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i ? "/" : "") + dumpCompact(*parts[i]);
    }
    return text;
}

// Source definitions of one field of one DID, narrowed to the selected response when the
// profile names one for the DID.
std::vector<const Json*> fieldCandidates(const Json& profile, const std::string& did, const std::string& field) {
    const Json& definitions = memberOf(objectOf(memberOf(profile, "sourceSnapshot")), "fields");
    if (definitions.is_null()) {
        return {};
    }
    if (!definitions.is_array()) {
        throw FormatError("The profile's source definitions are not a list.");
    }
    const Json& selected = memberOf(objectOf(memberOf(objectOf(memberOf(profile, "decoder")), "selectedResponses")), did);
    const std::string wantedDid = "0X" + did;
    std::vector<const Json*> candidates;
    for (const Json& definition : definitions) {
        if (!definition.is_object() || toUpperAscii(jsonText(memberOf(definition, "did"))) != wantedDid) {
            continue;
        }
        const Json& name = memberOf(definition, "field");
        if (!name.is_string() || name.get_ref<const std::string&>() != field) {
            continue;
        }
        if (!memberOf(definition, "bit_length").is_number_integer() ||
            !memberOf(definition, "response_byte").is_number_integer() ||
            !memberOf(definition, "conversion").is_object()) {
            continue;
        }
        if (!selected.is_null() && jsonText(memberOf(definition, "response_id")) != jsonText(selected)) {
            continue;
        }
        candidates.push_back(&definition);
    }
    return candidates;
}

Json distinctResponseIds(const std::vector<const Json*>& candidates) {
    Json ids = Json::array();
    for (const Json* candidate : candidates) {
        const Json& id = memberOf(*candidate, "response_id");
        if (!id.is_null() && std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::string decimal(std::uint64_t raw) {
    return std::to_string(raw);
}

} // namespace

std::string MercedesDecoder::hex(QByteArrayView bytes) {
    return spacedHex(bytes);
}

std::optional<MercedesDecoder::NumberField> MercedesDecoder::readField(const Json& profile, const std::string& did,
                                                                       const std::string& field, QByteArrayView data,
                                                                       MercedesDecodeResult& result,
                                                                       bool littleEndian) {
    const std::vector<const Json*> candidates = fieldCandidates(profile, did, field);
    if (candidates.empty()) {
        return std::nullopt;
    }
    const std::string layout = layoutIdentity(*candidates.front());
    const bool conflicting = std::any_of(candidates.begin(), candidates.end(),
                                         [&](const Json* c) { return layoutIdentity(*c) != layout; });
    if (conflicting) {
        result.warnings.push_back(field + " has conflicting saved layouts; select a source response definition.");
        return std::nullopt;
    }
    const Json& definition = *candidates.front();
    const std::int64_t index = *integerOf(memberOf(definition, "response_byte")) - 3;
    const std::int64_t bitLength = *integerOf(memberOf(definition, "bit_length"));
    const Json& bitPosition = memberOf(definition, "bit_position");
    const bool aligned = bitPosition.is_null() || (integerOf(bitPosition) && *integerOf(bitPosition) == 0);
    const std::int64_t width = bitLength / 8;
    if (!aligned || bitLength % 8 != 0 || bitLength < 8 || bitLength > 32 || !detail::spanFits(data, index, width)) {
        result.warnings.push_back(field + " has an incomplete or unsupported field layout.");
        return std::nullopt;
    }
    const std::uint64_t raw = detail::readUnsigned(data, index, width, littleEndian, field);

    for (const Json* candidate : candidates) {
        const Json* special = detail::matchingSpecialValue(memberOf(*candidate, "special_values"),
                                                           static_cast<double>(raw), field);
        if (special) {
            const std::string reason = jsonText(memberOf(*special, "text"));
            result.observations[field] = Json{{"raw", raw}, {"status", "unavailable"}, {"reason", reason}};
            result.warnings.push_back(field + ": " + reason + " (raw " + decimal(raw) + ").");
            return std::nullopt;
        }
    }

    const Json& conversion = memberOf(definition, "conversion");
    const auto n0 = numberOf(memberOf(conversion, "n0"));
    const auto n1 = numberOf(memberOf(conversion, "n1"));
    const auto d0 = numberOf(memberOf(conversion, "d0"));
    if (!n0 || !n1 || !d0 || *d0 == 0.0) {
        result.warnings.push_back(field + " has no complete linear conversion.");
        return std::nullopt;
    }
    const double value = (*n0 + *n1 * static_cast<double>(raw)) / *d0;
    const Json responseIds = distinctResponseIds(candidates);
    result.observations[field] = Json{{"raw", raw},
                                      {"value", value},
                                      {"unit", memberOf(definition, "unit")},
                                      {"responseIds", responseIds},
                                      {"status", "databaseDerivedCandidate"}};
    result.fieldEvidence.push_back(Json{{"did", did},
                                        {"field", field},
                                        {"responseIds", responseIds},
                                        {"parameterId", memberOf(definition, "parameter_id")},
                                        {"dopId", memberOf(definition, "dop_id")},
                                        {"udsByte", memberOf(definition, "response_byte")},
                                        {"bits", memberOf(definition, "bit_length")},
                                        {"formula", memberOf(definition, "formula")},
                                        {"byteOrderAssumption", littleEndian ? "little" : "big"}});
    return NumberField{value};
}

void MercedesDecoder::identity(const std::string& did, QByteArrayView data, MercedesDecodeResult& result) {
    result.observations["identityRaw"] = hex(data);
    if (did == "F100" && data.size() >= 4) {
        result.observations["identificationHex"] = hex(data.first(3));
        result.observations["softwareMode"] = byteAt(data, 0) & 1;
        result.observations["activeDiagnosticVariant"] = byteAt(data, 1);
        result.observations["activeDiagnosticVersion"] = byteAt(data, 2);
        result.observations["activeDiagnosticSession"] = byteAt(data, 3) & 0x7F;
        result.warnings.push_back("F100 identity is captured, but no live F100-to-SMR-variant binding is inferred.");
    } else if ((did == "F111" || did == "0210") && data.size() == 10 &&
               std::all_of(data.begin(), data.end(), [](char c) { return c >= 32 && c <= 126; })) {
        result.observations["asciiIdentifier"] = std::string(data.data(), static_cast<std::size_t>(data.size()));
    }
}

MercedesDecodeResult MercedesDecoder::inspectDid(const Json& profile, std::string_view didText, QByteArrayView data) {
    const std::string did = normalizeDid(didText);
    MercedesDecodeResult result;
    result.observations["did"] = did;
    result.observations["raw"] = hex(data);
    result.observations["sourceStatus"] = kVehicleUnvalidated;

    // A byte view cannot hold values outside 0..255, so only the DID text can be malformed.
    if (!isFourHexDigits(did)) {
        result.warnings.push_back("Invalid DID or non-byte input.");
        return result;
    }
    const Json& decoder = objectOf(memberOf(profile, "decoder"));
    const std::string family = jsonText(memberOf(decoder, "family"));
    if (family != "BMS40" && family != "BMS50") {
        result.warnings.push_back("Unsupported Mercedes source family.");
        return result;
    }
    if (did == "F190") {
        if (const auto vin = vinFromReplyBytes(data)) {
            result.fields["vin"] = *vin;
        } else {
            result.warnings.push_back("VIN must contain exactly 17 valid ASCII VIN characters.");
        }
        return result;
    }
    if (isIdentityDid(did)) {
        identity(did, data, result);
        return result;
    }
    const Json& rawCoreReads = memberOf(decoder, "rawCoreReads");
    if (rawCoreReads.is_boolean() && rawCoreReads.get<bool>()) {
        result.observations["decodingRoute"] = "identityMatchedInstalledSourceReadoutPlan";
        return result;
    }
    result.warnings.push_back("Physical decoding uses a selected source family; actual ECU variant and byte order "
                              "need field confirmation.");
    if (family == "BMS50" && carriesBms50Selector(did)) {
        const int selector = data.isEmpty() ? 0 : byteAt(data, 0);
        if (selector < 1 || selector > 3) {
            result.warnings.push_back("BMS50 battery type selector is absent or outside the saved EB41x/EB43x/EB5xx "
                                      "values; preserve raw bytes without fixed-prefix decoding.");
            return result;
        }
        result.observations["batteryTypeId"] = selector;
    }
    const Json& byteOrder = memberOf(decoder, "byteOrder");
    const bool littleEndian = byteOrder.is_string() && byteOrder.get_ref<const std::string&>() == "little";
    decodePhysical(profile, family, did, data, result, littleEndian);
    return result;
}

void MercedesDecoder::decodePhysical(const Json& profile, const std::string& family, const std::string& did,
                                     QByteArrayView data, MercedesDecodeResult& result, bool littleEndian) {
    const bool bms40 = family == "BMS40";
    const auto publish = [&](const std::optional<NumberField>& number, const char* key, double low, double high) {
        if (!number) {
            return;
        }
        if (low <= number->value && number->value <= high) {
            result.fields[key] = number->value;
        } else {
            result.warnings.push_back(std::string(key) + " outside the requested physical sanity range.");
        }
    };
    const auto read = [&](const char* field) { return readField(profile, did, field, data, result, littleEndian); };

    if (did == "010C") {
        publish(read("Vehicle_Odometer"), "Mileage", 0.0, 1677721.5);
    } else if (did == "012F") {
        publish(read("High_Voltage_Value"), "Voltage", 0.0, 1500.0);
    } else if (did == "0203") {
        publish(read(bms40 ? "Battery_Current" : "Current_Total"), "Current", -7000.0, 7000.0);
        result.observations["currentSignConvention"] =
            "Source scaling retained; charge/discharge sign convention awaits vehicle confirmation.";
    } else if (did == "0206") {
        publish(read(bms40 ? "SOC" : "Battery_SOC"), "Battery SoC", 0.0, 100.0);
        read("SOC_Quality_Factor");
        read(bms40 ? "Maximum_SOC" : "Battery_Maximum_SOC");
        read(bms40 ? "Minimum_SOC" : "Battery_Minimum_SOC");
    } else if (did == "0201" || did == "0207") {
        summary(profile, did, data, result, littleEndian);
    } else if (did == "0303") {
        if (const auto label = read("Label_Capacity")) {
            result.observations["labelCapacityAh"] = label->value / 3600.0;
            result.warnings.push_back("Label capacity is not current capacity and is never published as Battery SoH.");
        }
    } else if (did == "0304") {
        if (data.size() != (bms40 ? 12 : 13)) {
            if (bms40) {
                bms40Capacity(profile, did, data, result, littleEndian);
                return;
            }
            if (!bms50Records(profile, did, data, result, littleEndian)) {
                return;
            }
        }
        singleRecordCapacity(profile, data, result, littleEndian);
    } else if (did == "020F") {
        if (bms40) {
            sohCandidates(data, result, littleEndian);
        } else {
            result.warnings.push_back("No 020F read definition exists in the supplied BMS50 export.");
        }
    } else if (did == "0202" || did == "0208") {
        if (bms40) {
            arrayCandidates(profile, did, data, result, littleEndian);
        } else {
            bms50Records(profile, did, data, result, littleEndian);
        }
    } else if (did == "0302") {
        if (bms40) {
            bms40Capacity(profile, did, data, result, littleEndian);
        } else {
            bms50Records(profile, did, data, result, littleEndian);
        }
    } else {
        result.warnings.push_back(
            "No selected physical decoder; raw response and bundled source definitions remain available.");
    }
}

void MercedesDecoder::summary(const Json& profile, const std::string& did, QByteArrayView data,
                              MercedesDecodeResult& result, bool littleEndian) {
    const bool temperatures = did == "0201";
    const std::array<const char*, 3> sources =
        temperatures ? std::array<const char*, 3>{"Maximum_Temperature_Battery", "Minimum_Temperature_Battery",
                                                  "Averaged_Temperature_Battery"}
                     : std::array<const char*, 3>{"Maximum_Cell_Voltage", "Minimum_Cell_Voltage", "Average_Cellvoltage"};
    const auto maximum = readField(profile, did, sources[0], data, result, littleEndian);
    const auto minimum = readField(profile, did, sources[1], data, result, littleEndian);
    const auto average = readField(profile, did, sources[2], data, result, littleEndian);
    const double low = temperatures ? -40.0 : 0.5;
    const double high = temperatures ? 120.0 : 5.0;
    const bool accepted = maximum && minimum && average && minimum->value >= low && maximum->value <= high &&
                          minimum->value <= average->value && average->value <= maximum->value;
    if (!accepted) {
        result.warnings.push_back(temperatures
                                      ? "Temperature summary missing, unavailable, outside range or unordered."
                                      : "Cell voltage summary missing, unavailable, outside range or unordered.");
        return;
    }
    const char* prefix = temperatures ? " Temperature" : " Cell Voltage";
    result.fields[std::string("Min") + prefix] = minimum->value;
    result.fields[std::string("Avg") + prefix] = average->value;
    result.fields[std::string("Max") + prefix] = maximum->value;
}

void MercedesDecoder::singleRecordCapacity(const Json& profile, QByteArrayView data, MercedesDecodeResult& result,
                                           bool littleEndian) {
    const std::string did = "0304";
    const auto relative = readField(profile, did, "Current_relative_battery_capacity", data, result, littleEndian);
    const auto absolute = readField(profile, did, "Current_absolute_capacity", data, result, littleEndian);
    const auto quality = readField(profile, did, "Current_capacity_quality", data, result, littleEndian);
    const auto label = readField(profile, did, "Label_Capacity", data, result, littleEndian);

    std::optional<double> relativeValue;
    if (relative && relative->value >= 0.0 && relative->value <= 100.0) {
        relativeValue = relative->value;
    }
    result.observations["relativeCapacityCandidatePercent"] = relativeValue ? Json(*relativeValue) : Json();
    if (absolute) {
        result.observations["currentCapacityCandidateAh"] = absolute->value / 3600.0;
    }
    if (quality) {
        result.observations["capacityQualityCandidatePercent"] = quality->value;
    }
    if (label) {
        result.observations["labelCapacityCandidateAh"] = label->value / 3600.0;
    }
    publishHealth(profile, result, relative ? std::optional<double>(relative->value) : std::nullopt,
                  quality ? std::optional<double>(quality->value) : std::nullopt,
                  "0304.Current_relative_battery_capacity",
                  absolute ? std::optional<double>(absolute->value) : std::nullopt);
}

} // namespace kelvara
