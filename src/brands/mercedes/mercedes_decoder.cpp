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

namespace {

constexpr const char* kVehicleUnvalidated = "databaseDerivedNotVehicleValidated";

bool isFourHexDigits(const std::string& did) {
    return did.size() == 4 &&
           std::all_of(did.begin(), did.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool carriesBms50Selector(MercedesCoreDid did) {
    return did == MercedesCoreDid::temperatureSummary || did == MercedesCoreDid::current ||
           did == MercedesCoreDid::stateOfCharge || did == MercedesCoreDid::cellVoltageSummary ||
           did == MercedesCoreDid::presentCapacity;
}

Json distinctResponseIds(const std::vector<const MercedesSourceDefinition*>& candidates) {
    Json ids = Json::array();
    for (const MercedesSourceDefinition* candidate : candidates) {
        const Json& id = candidate->responseId;
        if (!id.is_null() && std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::optional<double> valueOf(const auto& number) {
    return number ? std::optional<double>(number->value) : std::nullopt;
}

} // namespace

std::string MercedesDecoder::hex(QByteArrayView bytes) {
    return spacedHex(bytes);
}

std::optional<MercedesDecoder::NumberField> MercedesDecoder::readField(const Reading& reading,
                                                                       const std::string& field) {
    MercedesDecodeResult& result = reading.result;
    const std::vector<const MercedesSourceDefinition*> candidates = reading.profile.definitionsOf(reading.did, field);
    if (candidates.empty()) {
        return std::nullopt;
    }
    const MercedesSourceDefinition& definition = *candidates.front();
    const bool conflicting = std::any_of(candidates.begin(), candidates.end(), [&](const MercedesSourceDefinition* c) {
        return c->layoutIdentity != definition.layoutIdentity;
    });
    if (conflicting) {
        result.warnings.push_back(field + " has conflicting saved layouts; select a source response definition.");
        return std::nullopt;
    }
    const std::int64_t index = definition.responseByte - 3;
    const std::int64_t bitLength = definition.bitLength;
    const Json& bitPosition = definition.bitPosition;
    const bool aligned = bitPosition.is_null() || (integerOf(bitPosition) && *integerOf(bitPosition) == 0);
    const std::int64_t width = bitLength / 8;
    if (!aligned || bitLength % 8 != 0 || bitLength < 8 || bitLength > 32 ||
        !detail::spanFits(reading.data, index, width)) {
        result.warnings.push_back(field + " has an incomplete or unsupported field layout.");
        return std::nullopt;
    }
    const bool littleEndian = reading.profile.littleEndian();
    const std::uint64_t raw = detail::readUnsigned(reading.data, index, width, littleEndian, field);

    for (const MercedesSourceDefinition* candidate : candidates) {
        if (candidate->formatError) {
            std::rethrow_exception(candidate->formatError);
        }
        if (const auto* special = matchingSpecialValue(candidate->specialValues, static_cast<double>(raw))) {
            result.observations[field] = Json{{"raw", raw}, {"status", "unavailable"}, {"reason", special->text}};
            result.warnings.push_back(field + ": " + special->text + " (raw " + std::to_string(raw) + ").");
            return std::nullopt;
        }
    }

    if (!definition.n0 || !definition.n1 || !definition.d0 || *definition.d0 == 0.0) {
        result.warnings.push_back(field + " has no complete linear conversion.");
        return std::nullopt;
    }
    const double value = (*definition.n0 + *definition.n1 * static_cast<double>(raw)) / *definition.d0;
    const Json responseIds = distinctResponseIds(candidates);
    result.observations[field] = Json{{"raw", raw},
                                      {"value", value},
                                      {"unit", definition.unit},
                                      {"responseIds", responseIds},
                                      {"status", "databaseDerivedCandidate"}};
    result.fieldEvidence.push_back(Json{{"did", reading.did},
                                        {"field", field},
                                        {"responseIds", responseIds},
                                        {"parameterId", definition.parameterId},
                                        {"dopId", definition.dopId},
                                        {"udsByte", definition.responseByteJson},
                                        {"bits", definition.bitLengthJson},
                                        {"formula", definition.formula},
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

MercedesDecodeResult MercedesDecoder::inspectDid(const MercedesDecoderProfile& profile, std::string_view didText,
                                                 QByteArrayView data) {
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
    if (profile.family() == MercedesFamily::unsupported) {
        result.warnings.push_back("Unsupported Mercedes source family.");
        return result;
    }
    const MercedesCoreDid kind = coreDidOf(did);
    if (kind == MercedesCoreDid::vin) {
        if (const auto vin = vinFromReplyBytes(data)) {
            result.fields["vin"] = *vin;
        } else {
            result.warnings.push_back("VIN must contain exactly 17 valid ASCII VIN characters.");
        }
        return result;
    }
    if (kind == MercedesCoreDid::identity) {
        identity(did, data, result);
        return result;
    }
    if (profile.rawCoreReads()) {
        result.observations["decodingRoute"] = "identityMatchedInstalledSourceReadoutPlan";
        return result;
    }
    result.warnings.push_back("Physical decoding uses a selected source family; actual ECU variant and byte order "
                              "need field confirmation.");
    if (profile.family() == MercedesFamily::bms50 && carriesBms50Selector(kind)) {
        const int selector = data.isEmpty() ? 0 : byteAt(data, 0);
        if (selector < 1 || selector > 3) {
            result.warnings.push_back("BMS50 battery type selector is absent or outside the saved EB41x/EB43x/EB5xx "
                                      "values; preserve raw bytes without fixed-prefix decoding.");
            return result;
        }
        result.observations["batteryTypeId"] = selector;
    }
    decodePhysical(Reading{profile, did, kind, data, result});
    return result;
}

void MercedesDecoder::publish(const Reading& reading, const std::optional<NumberField>& number, const char* key,
                              double low, double high) {
    if (!number) {
        return;
    }
    if (low <= number->value && number->value <= high) {
        reading.result.fields[key] = number->value;
    } else {
        reading.result.warnings.push_back(std::string(key) + " outside the requested physical sanity range.");
    }
}

void MercedesDecoder::decodePhysical(const Reading& reading) {
    const bool bms40 = reading.profile.family() == MercedesFamily::bms40;
    MercedesDecodeResult& result = reading.result;
    switch (reading.kind) {
    case MercedesCoreDid::odometer:
        publish(reading, readField(reading, "Vehicle_Odometer"), "Mileage", 0.0, 1677721.5);
        break;
    case MercedesCoreDid::packVoltage:
        publish(reading, readField(reading, "High_Voltage_Value"), "Voltage", 0.0, 1500.0);
        break;
    case MercedesCoreDid::current:
        publish(reading, readField(reading, bms40 ? "Battery_Current" : "Current_Total"), "Current", -7000.0, 7000.0);
        result.observations["currentSignConvention"] =
            "Source scaling retained; charge/discharge sign convention awaits vehicle confirmation.";
        break;
    case MercedesCoreDid::stateOfCharge:
        publish(reading, readField(reading, bms40 ? "SOC" : "Battery_SOC"), "Battery SoC", 0.0, 100.0);
        readField(reading, "SOC_Quality_Factor");
        readField(reading, bms40 ? "Maximum_SOC" : "Battery_Maximum_SOC");
        readField(reading, bms40 ? "Minimum_SOC" : "Battery_Minimum_SOC");
        break;
    case MercedesCoreDid::temperatureSummary:
    case MercedesCoreDid::cellVoltageSummary:
        summary(reading);
        break;
    case MercedesCoreDid::labelCapacity:
        if (const auto label = readField(reading, "Label_Capacity")) {
            result.observations["labelCapacityAh"] = label->value / 3600.0;
            result.warnings.push_back("Label capacity is not current capacity and is never published as Battery SoH.");
        }
        break;
    case MercedesCoreDid::presentCapacity:
        presentCapacity(reading);
        break;
    case MercedesCoreDid::stateOfHealth:
        if (bms40) {
            sohCandidates(reading);
        } else {
            result.warnings.push_back("No 020F read definition exists in the supplied BMS50 export.");
        }
        break;
    case MercedesCoreDid::cellTemperatures:
    case MercedesCoreDid::cellVoltages:
        if (bms40) {
            arrayCandidates(reading);
        } else {
            bms50Records(reading);
        }
        break;
    case MercedesCoreDid::initialCapacity:
        if (bms40) {
            bms40Capacity(reading);
        } else {
            bms50Records(reading);
        }
        break;
    default:
        result.warnings.push_back(
            "No selected physical decoder; raw response and bundled source definitions remain available.");
    }
}

void MercedesDecoder::summary(const Reading& reading) {
    const bool temperatures = reading.kind == MercedesCoreDid::temperatureSummary;
    const std::array<const char*, 3> sources =
        temperatures
            ? std::array<const char*, 3>{"Maximum_Temperature_Battery", "Minimum_Temperature_Battery",
                                         "Averaged_Temperature_Battery"}
            : std::array<const char*, 3>{"Maximum_Cell_Voltage", "Minimum_Cell_Voltage", "Average_Cellvoltage"};
    const auto maximum = readField(reading, sources[0]);
    const auto minimum = readField(reading, sources[1]);
    const auto average = readField(reading, sources[2]);
    const double low = temperatures ? -40.0 : 0.5;
    const double high = temperatures ? 120.0 : 5.0;
    const bool accepted = maximum && minimum && average && minimum->value >= low && maximum->value <= high &&
                          minimum->value <= average->value && average->value <= maximum->value;
    MercedesDecodeResult& result = reading.result;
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

// 0304 is one 12-byte (BMS40) or 13-byte (BMS50) record, else a list of pack or module records.
void MercedesDecoder::presentCapacity(const Reading& reading) {
    const bool bms40 = reading.profile.family() == MercedesFamily::bms40;
    if (reading.data.size() != (bms40 ? 12 : 13)) {
        if (bms40) {
            bms40Capacity(reading);
            return;
        }
        if (!bms50Records(reading)) {
            return;
        }
    }
    singleRecordCapacity(reading);
}

void MercedesDecoder::singleRecordCapacity(const Reading& reading) {
    const auto relative = readField(reading, "Current_relative_battery_capacity");
    const auto absolute = readField(reading, "Current_absolute_capacity");
    const auto quality = readField(reading, "Current_capacity_quality");
    const auto label = readField(reading, "Label_Capacity");

    MercedesDecodeResult& result = reading.result;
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
    publishHealth(reading.profile.healthPolicy(), result, valueOf(relative), valueOf(quality),
                  "0304.Current_relative_battery_capacity", valueOf(absolute));
}

} // namespace kelvara
