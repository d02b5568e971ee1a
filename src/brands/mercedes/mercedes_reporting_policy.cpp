#include "brands/mercedes/mercedes_reporting_policy.h"

#include "brands/mercedes/mercedes_profile_reading.h"

#include <cmath>
#include <optional>

namespace kelvara {
namespace {

std::optional<double> finiteWithin(const Json& fields, const char* key, double low, double high) {
    const auto value = detail::numberOf(detail::memberOf(fields, key));
    if (value && std::isfinite(*value) && low <= *value && *value <= high) {
        return value;
    }
    return std::nullopt;
}

// A copy of the first evidence of `sourceKey` (or an empty record) re-labelled for `reportKey`.
Json mappedEvidence(const MercedesDecodeResult& result, const char* sourceKey, const char* reportKey) {
    const Json* source = firstEvidenceOf(result.fieldEvidence, sourceKey);
    Json record = source ? *source : Json::object();
    record["reportKey"] = reportKey;
    record["sourceReportKey"] = sourceKey;
    return record;
}

} // namespace

void applyMercedesReportingPolicy(MercedesDecodeResult& result, bool certifiedEnergyOnly) {
    if (const auto energy = finiteWithin(result.fields, "State of Certified Energy", 0.0, 100.0)) {
        if (result.fields.contains("Battery SoH")) {
            result.observations["manufacturerRelativeCapacityBeforeProductMapping"] = result.fields["Battery SoH"];
        }
        result.fields["Battery SoH"] = *energy;
        result.fields["battery_soh_source"] = "state_of_certified_energy";
        result.fields["battery_soh_is_capacity_measurement"] = false;
        Json record = mappedEvidence(result, "State of Certified Energy", "Battery SoH");
        record["quantity"] = "certified_energy_retention";
        record["mappingPolicy"] = "mercedes_soce_health_v1";
        eraseEvidenceOf(result.fieldEvidence, "Battery SoH");
        result.fieldEvidence.push_back(std::move(record));
    } else if (certifiedEnergyOnly) {
        result.fields.erase("Battery SoH");
        eraseEvidenceOf(result.fieldEvidence, "Battery SoH");
    }

    if (finiteWithin(result.fields, "Voltage", 0.0, 1500.0)) {
        result.fields["voltage_source"] = "bms_pack_voltage";
    } else if (const auto system = finiteWithin(result.fields, "HV System Voltage", 0.0, 1500.0)) {
        result.fields["Voltage"] = *system;
        result.fields["voltage_source"] = "hv_system_voltage";
        Json record = mappedEvidence(result, "HV System Voltage", "Voltage");
        record["mappingPolicy"] = "mercedes_public_voltage_fallback_v1";
        result.fieldEvidence.push_back(std::move(record));
    }

    result.observations["reportingPolicy"] = Json{
        {"health", "SOCE preferred for Battery SoH"},
        {"certifiedEnergyOnly", certifiedEnergyOnly},
        {"voltage", "BMS pack voltage preferred; public HV system voltage fallback"},
        {"mileage", "accepted vehicle odometer"}};
}

} // namespace kelvara
