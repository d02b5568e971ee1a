#include "brands/mercedes/mercedes_scan_decoder.h"

#include "brands/mercedes/mercedes_decoder.h"
#include "brands/mercedes/mercedes_profile_reading.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace kelvara {

using detail::memberOf;

void MercedesScanDecoder::store(const std::string& did, MercedesDecodeResult result) {
    const auto it = std::find_if(m_results.begin(), m_results.end(),
                                 [&](const auto& entry) { return entry.first == did; });
    if (it != m_results.end()) {
        it->second = std::move(result);
    } else {
        m_results.emplace_back(did, std::move(result));
    }
}

const MercedesDecodeResult* MercedesScanDecoder::result(const std::string& did) const {
    const auto it = std::find_if(m_results.begin(), m_results.end(),
                                 [&](const auto& entry) { return entry.first == did; });
    return it == m_results.end() ? nullptr : &it->second;
}

void MercedesScanDecoder::arraySummary(MercedesDecodeResult& final, const std::string& did) const {
    const MercedesDecodeResult* stored = result(did);
    if (!stored) {
        return;
    }
    const bool voltages = coreDidOf(did) == MercedesCoreDid::cellVoltages;
    const Json& complete = memberOf(memberOf(stored->observations, "arrayQuality"), "complete");
    const Json& array = memberOf(stored->fields, voltages ? "Cell Voltages (V)" : "Cell Temperatures (C)");
    if (!complete.is_boolean() || !complete.get<bool>() || !array.is_array() || array.empty() ||
        !std::all_of(array.begin(), array.end(), [](const Json& v) { return v.is_number(); })) {
        return;
    }
    double minimum = array.front().get<double>();
    double maximum = minimum;
    double sum = 0.0;
    for (const Json& value : array) {
        const double v = value.get<double>();
        minimum = std::min(minimum, v);
        maximum = std::max(maximum, v);
        sum += v;
    }
    const double average = sum / static_cast<double>(array.size());
    const char* suffix = voltages ? " Cell Voltage" : " Temperature";
    const std::array<std::pair<std::string, double>, 3> summary{{{std::string("Min") + suffix, minimum},
                                                                 {std::string("Avg") + suffix, average},
                                                                 {std::string("Max") + suffix, maximum}}};
    for (const auto& [key, value] : summary) {
        if (final.fields.contains(key)) {
            continue;
        }
        final.fields[key] = value;
        final.fieldEvidence.push_back(Json{
            {"did", did}, {"reportKey", key}, {"source", "completeValidArraySummary"}, {"vehicleValidated", false}});
    }
    const double tolerance = voltages ? 0.05 : 2.0;
    const auto differs = [&](const std::string& key, double extreme) {
        const auto reported = detail::numberOf(memberOf(final.fields, key));
        return reported && std::fabs(*reported - extreme) > tolerance;
    };
    if (differs(summary[0].first, minimum) || differs(summary[2].first, maximum)) {
        final.warnings.push_back(did + " full array extrema differ from the matching summary DID; values may have "
                                       "changed between reads or the selected layout needs validation.");
    }
}

} // namespace kelvara

namespace kelvara {
namespace {

const std::vector<std::string>& requiredReportKeys() {
    static const std::vector<std::string> keys{"vin",     "Battery SoH",       "Battery SoC",           "Current",
                                               "Voltage", "Cell Voltages (V)", "Cell Temperatures (C)", "Mileage"};
    return keys;
}

// Distinct integer battery types in the given observation maps.
template <typename Range, typename Observations>
std::set<std::int64_t> batteryTypes(const Range& range, Observations observationsOf) {
    std::set<std::int64_t> types;
    for (const auto& entry : range) {
        const Json& type = memberOf(observationsOf(entry), "batteryTypeId");
        if (type.is_number_integer()) {
            types.insert(type.is_number_unsigned()
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(type.get<std::uint64_t>(), INT64_MAX))
                             : type.get<std::int64_t>());
        }
    }
    return types;
}

bool arrayComplete(const MercedesDecodeResult* result) {
    if (!result) {
        return false;
    }
    const Json& complete = memberOf(memberOf(result->observations, "arrayQuality"), "complete");
    return complete.is_boolean() && complete.get<bool>();
}

/// The values that a battery type selector change leaves trustworthy: none of them is a battery value.
bool survivesSelectorChange(const std::string& key) {
    return key == "vin" || key == "Mileage" || key == "Ambient Temperature";
}

void removeField(MercedesDecodeResult& result, const std::string& key) {
    result.fields.erase(key);
    eraseEvidenceOf(result.fieldEvidence, key);
}

std::string moduleOf(const MercedesDecodeResult& result) {
    return jsonText(memberOf(result.observations, "module"));
}

void withholdBatteryFields(MercedesDecodeResult& final) {
    std::vector<std::string> withheld;
    for (const auto& [key, value] : final.fields.items()) {
        if (!survivesSelectorChange(key)) {
            withheld.push_back(key);
        }
    }
    for (const std::string& key : withheld) {
        removeField(final, key);
    }
    final.warnings.push_back("Battery type selector changed during the scan; battery report fields withheld. "
                             "Repeat the readout with one identified ECU.");
}

bool supplementalSelectorChanged(const std::vector<MercedesDecodeResult>& supplemental) {
    std::vector<const MercedesDecodeResult*> bms50;
    for (const MercedesDecodeResult& result : supplemental) {
        if (moduleOf(result) == "BMS50") {
            bms50.push_back(&result);
        }
    }
    return batteryTypes(bms50, [](const MercedesDecodeResult* r) -> const Json& { return r->observations; }).size() > 1;
}

bool capacityNotReady(const std::vector<MercedesDecodeResult>& supplemental) {
    return std::any_of(supplemental.begin(), supplemental.end(), [](const MercedesDecodeResult& result) {
        const Json& ready = memberOf(result.observations, "capacityCalculationReady");
        return ready.is_boolean() && !ready.get<bool>();
    });
}

// Core values win; a supplemental value arrives with the evidence records of its report key.
void mergeSupplemental(MercedesDecodeResult& final, const std::vector<MercedesDecodeResult>& supplemental,
                       bool coreSelectorChange, bool supplementalSelectorChange) {
    for (const MercedesDecodeResult& result : supplemental) {
        const std::string module = moduleOf(result);
        final.observations[module + "/" + jsonText(memberOf(result.observations, "did"))] = result.observations;
        final.warnings.insert(final.warnings.end(), result.warnings.begin(), result.warnings.end());
        const bool bms50 = module == "BMS50";
        if (supplementalSelectorChange && bms50) {
            continue;
        }
        for (const auto& [key, value] : result.fields.items()) {
            // A battery value of the changing controller is no more trustworthy when it arrives
            // through the supplemental plan, whether or not a core DID set it.
            if (final.fields.contains(key) || (bms50 && coreSelectorChange && !survivesSelectorChange(key))) {
                continue;
            }
            final.fields[key] = value;
            for (const Json& record : result.fieldEvidence) {
                const Json& reportKey = memberOf(record, "reportKey");
                if (reportKey.is_string() && reportKey.get_ref<const std::string&>() == key) {
                    final.fieldEvidence.push_back(record);
                }
            }
        }
    }
    if (supplementalSelectorChange) {
        final.warnings.push_back("BMS50 source selector changed; supplemental battery values withheld.");
    }
}

Json reportReadiness(const MercedesDecodeResult& final, bool arraysComplete, bool consistent) {
    Json missing = Json::array();
    for (const std::string& key : requiredReportKeys()) {
        if (!final.fields.contains(key)) {
            missing.push_back(key);
        }
    }
    return Json{{"requiredKeys", requiredReportKeys()},
                {"missingKeys", missing},
                {"allRequiredFieldsPresent", missing.empty()},
                {"arraysComplete", arraysComplete},
                {"batteryTypeConsistent", consistent},
                {"readyForTrialReport", missing.empty() && consistent},
                {"vehicleValidated", false},
                {"ambientTemperature", "No verified source DID; unavailable rather than fabricated"}};
}

} // namespace

MercedesDecodeResult MercedesScanDecoder::mergedCoreResults() const {
    MercedesDecodeResult final;
    for (const auto& [did, result] : m_results) {
        for (const auto& [key, value] : result.fields.items()) {
            final.fields[key] = value;
        }
        final.observations[did] = result.observations;
        for (const std::string& warning : result.warnings) {
            final.warnings.push_back(did + ": " + warning);
        }
        final.fieldEvidence.insert(final.fieldEvidence.end(), result.fieldEvidence.begin(), result.fieldEvidence.end());
    }
    return final;
}

MercedesDecodeResult
MercedesScanDecoder::finalizeForReport(const std::vector<MercedesDecodeResult>& supplemental) const {
    MercedesDecodeResult final = mergedCoreResults();
    const bool coreSelectorChange = m_profile.family() == MercedesFamily::bms50 &&
                                    batteryTypes(m_results, [](const auto& entry) -> const Json& {
                                        return entry.second.observations;
                                    }).size() > 1;
    if (coreSelectorChange) {
        withholdBatteryFields(final);
    } else {
        matchedCapacityRatio(final);
        arraySummary(final, "0208");
        arraySummary(final, "0202");
    }
    const bool supplementalSelectorChange = supplementalSelectorChanged(supplemental);
    mergeSupplemental(final, supplemental, coreSelectorChange, supplementalSelectorChange);
    if (capacityNotReady(supplemental)) {
        for (const char* key : {"Battery SoH", "State of Certified Energy", "State of Certified Range"}) {
            removeField(final, key);
        }
        final.warnings.push_back(
            "ECU reports capacity calculation not ready; health and certified-energy values withheld.");
    }
    final.observations["reportReadiness"] = reportReadiness(
        final, arrayComplete(result("0208")) && arrayComplete(result("0202")),
        !coreSelectorChange && !supplementalSelectorChange);
    return final;
}

void MercedesScanDecoder::matchedCapacityRatio(MercedesDecodeResult& final) const {
    const MercedesHealthPolicy& policy = m_profile.healthPolicy();
    // A disabled policy is silent, so it neither computes nor warns here.
    if (final.fields.contains("Battery SoH") || !policy.matchedNumberedPackInitialRatioFallback || !policy.enabled) {
        return;
    }
    const MercedesDecodeResult* initial = result("0302");
    const MercedesDecodeResult* present = result("0304");
    if (!initial || !present) {
        return;
    }
    const Json& scope = memberOf(initial->observations, "capacityScope");
    const std::string scopeText = scope.is_string() ? scope.get<std::string>() : std::string();
    if ((scopeText != "numberedPack" && scopeText != "module") ||
        memberOf(present->observations, "capacityScope") != scope) {
        return;
    }
    const auto objects = [](const Json& list) {
        std::vector<const Json*> items;
        if (list.is_array()) {
            for (const Json& item : list) {
                if (item.is_object()) {
                    items.push_back(&item);
                }
            }
        }
        return items;
    };
    const std::vector<const Json*> initialItems = objects(memberOf(initial->observations, "capacityItems"));
    const std::vector<const Json*> presentItems = objects(memberOf(present->observations, "capacityItems"));
    if (initialItems.empty() || initialItems.size() != presentItems.size()) {
        return;
    }
    const char* idKey = scopeText == "module" ? "moduleId" : "packId";
    std::map<std::string, const Json*> initialById;
    for (const Json* item : initialItems) {
        if (!initialById.emplace(jsonText(memberOf(*item, idKey)), item).second) {
            return;
        }
    }
    std::set<std::string> seen;
    Json pairs = Json::array();
    std::optional<double> lowestRatio;
    std::optional<double> lowestQuality;
    for (const Json* item : presentItems) {
        const std::string id = jsonText(memberOf(*item, idKey));
        const auto match = initialById.find(id);
        if (match == initialById.end() || !seen.insert(id).second) {
            return;
        }
        const Json& before = *match->second;
        const auto initialAs = detail::numberOf(memberOf(before, "capacityAs"));
        const auto presentAs = detail::numberOf(memberOf(*item, "capacityAs"));
        const auto quality = detail::numberOf(memberOf(*item, "qualityPercent"));
        if (memberOf(before, "status") != "valid" || memberOf(*item, "status") != "valid" || !initialAs || !presentAs ||
            !quality || *initialAs <= 0.0) {
            return;
        }
        const double ratio = 100.0 * *presentAs / *initialAs;
        if (!MercedesDecoder::healthValuesAccepted(policy, ratio, quality)) {
            final.warnings.push_back("Matched capacity ratio or quality is outside the report policy for identity " +
                                     id + "; no aggregate health is substituted.");
            return;
        }
        pairs.push_back(
            Json{{"id", id}, {"initialAs", *initialAs}, {"presentAs", *presentAs}, {"ratioPercent", ratio}});
        lowestRatio = std::min(lowestRatio.value_or(ratio), ratio);
        lowestQuality = std::min(lowestQuality.value_or(*quality), *quality);
    }
    final.observations["matchedCapacityRatio"] = Json{
        {"scope", scope},
        {"pairs", pairs},
        {"formula", "100 * present absolute capacity As / initial capacity As"},
        {"aggregation", "minimum across all matched identities"},
        {"status", "sourceUnitsAndIdsMatchedProductTrial"}};
    MercedesDecoder::publishHealth(policy, final, lowestRatio, lowestQuality,
                                   "0302+0304.matchedInitialAndPresentCapacityAs." + scopeText);
    if (final.fields.contains("Battery SoH") && !final.fieldEvidence.empty()) {
        final.fieldEvidence.back()["did"] = "0302+0304";
        final.fieldEvidence.back()["status"] = "normalizedCapacityRatioTrial";
    }
}

} // namespace kelvara
