// Capacity figures of the battery controller and the policy that decides which of them may
// become the report's state of health.
#include "brands/mercedes/mercedes_decoder.h"

#include "core/error.h"
#include "brands/mercedes/mercedes_profile_reading.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kelvara {

using detail::memberOf;
using detail::objectOf;
using detail::requiredInteger;

namespace {

constexpr std::uint64_t kUnavailable32 = 0xFFFFFFFF;

bool isTrue(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

double policyNumber(const Json& policy, const char* key, double fallback) {
    const Json& value = memberOf(policy, key);
    if (value.is_null()) {
        return fallback;
    }
    if (!value.is_number()) {
        throw FormatError(std::string("The health policy needs a number '") + key + "'.");
    }
    return value.get<double>();
}

bool within(std::optional<double> value, double low, double high) {
    return value && std::isfinite(*value) && low <= *value && *value <= high;
}

Json optionalNumberJson(std::optional<double> value) {
    return value ? Json(*value) : Json();
}

} // namespace

MercedesHealthPolicy MercedesDecoder::healthPolicy(const Json& profile) {
    const Json& policy = objectOf(memberOf(objectOf(memberOf(profile, "decoder")), "healthPolicy"));
    MercedesHealthPolicy result;
    result.enabled = isTrue(memberOf(policy, "enabled"));
    result.id = memberOf(policy, "id");
    result.minimumQualityPercent = policyNumber(policy, "minimumQualityPercent", result.minimumQualityPercent);
    result.minimumReportPercent = policyNumber(policy, "minimumReportPercent", result.minimumReportPercent);
    result.maximumReportPercent = policyNumber(policy, "maximumReportPercent", result.maximumReportPercent);
    result.matchedNumberedPackInitialRatioFallback = isTrue(memberOf(policy, "matchedNumberedPackInitialRatioFallback"));
    return result;
}

bool MercedesDecoder::healthValuesAccepted(const Json& profile, std::optional<double> relative,
                                           std::optional<double> quality) {
    const MercedesHealthPolicy policy = healthPolicy(profile);
    return policy.enabled && within(relative, policy.minimumReportPercent, policy.maximumReportPercent) &&
           within(quality, policy.minimumQualityPercent, 100.0);
}

void MercedesDecoder::publishHealth(const Json& profile, MercedesDecodeResult& result, std::optional<double> relative,
                                    std::optional<double> quality, const std::string& source,
                                    std::optional<double> absoluteCapacityAs) {
    const MercedesHealthPolicy policy = healthPolicy(profile);
    if (!policy.enabled) {
        return;
    }
    const bool accepted = healthValuesAccepted(profile, relative, quality) &&
                          (!absoluteCapacityAs || *absoluteCapacityAs > 0.0);
    result.observations["healthAcceptance"] =
        Json{{"policy", policy.id},
             {"source", source},
             {"relativeCapacityPercent", optionalNumberJson(relative)},
             {"qualityPercent", optionalNumberJson(quality)},
             {"minimumQualityPercent", policy.minimumQualityPercent},
             {"accepted", accepted},
             {"policyOrigin", "Product trial acceptance, not an OEM quality threshold"}};
    if (!accepted) {
        result.warnings.push_back("Battery SoH withheld: relative capacity or capacity quality fails the configured "
                                  "product acceptance policy.");
        return;
    }
    result.fields["Battery SoH"] = *relative;
    result.fieldEvidence.push_back(Json{{"did", "0304"},
                                        {"reportKey", "Battery SoH"},
                                        {"source", source},
                                        {"qualityPercent", optionalNumberJson(quality)},
                                        {"policy", policy.id},
                                        {"status", "sourceRelativeCapacityTrial"},
                                        {"unit", "%"},
                                        {"vehicleValidated", false}});
}

void MercedesDecoder::bms40Capacity(const Json& profile, const std::string& did, QByteArrayView data,
                                    MercedesDecodeResult& result, bool littleEndian) {
    const std::int64_t count =
        data.isEmpty() ? 0 : static_cast<std::int64_t>(detail::readUnsigned(data, 0, 1, false, did));
    if (count == 0 || count == 255) {
        result.warnings.push_back(did + " capacity count is absent, empty or unavailable.");
        return;
    }
    std::vector<Json> matching;
    for (const Json& layout : layouts(profile, did)) {
        const std::string what = "Saved layout " + jsonText(memberOf(layout, "id")) + " of " + did;
        const std::int64_t header = requiredInteger(layout, "headerBytes", what);
        const auto total = detail::multiplyAdd(count, requiredInteger(layout, "stride", what), 1);
        if (header == 1 && total && *total == data.size()) {
            matching.push_back(layout);
        }
    }
    if (matching.size() != 1) {
        result.warnings.push_back(did + " payload length does not select a unique initial/current capacity iterator.");
        return;
    }
    const Json& layout = matching.front();
    const std::string what = "Saved layout " + jsonText(memberOf(layout, "id")) + " of " + did;
    const std::int64_t stride = requiredInteger(layout, "stride", what);
    const bool current = did == "0304";
    const Json& scope = memberOf(layout, "scope");
    const bool numbered = scope.is_string() && scope.get_ref<const std::string&>() == "numberedPack";
    // 0302 holds one 32-bit capacity per pack; 0304 relative, capacity, quality and label.
    if (stride < (numbered ? 1 : 0) + (current ? 12 : 4)) {
        throw FormatError(what + " has a stride too short for its pack values.");
    }
    const bool scalingConflict = isTrue(memberOf(layout, "relativeScalingConflict"));

    Json records = Json::array();
    std::set<int> packIds;
    bool allAccepted = true;
    std::optional<double> lowestRelative;
    std::optional<double> lowestQuality;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t base = 1 + stride * i;
        const int packId = numbered ? static_cast<int>(detail::readUnsigned(data, base, 1, false, what))
                                    : static_cast<int>(i + 1);
        const std::int64_t p = numbered ? base + 1 : base;
        const std::uint64_t capacity = detail::readUnsigned(data, current ? p + 2 : p, 4, littleEndian, what);
        const bool capacityValid = capacity >= 100 && capacity != kUnavailable32;
        const bool valid = packIds.insert(packId).second && capacityValid;
        Json record = {{"slot", i + 1},
                       {"packId", packId},
                       {"capacityAs", capacityValid ? Json(capacity) : Json()},
                       {"capacityAh", capacityValid ? Json(static_cast<double>(capacity) / 3600.0) : Json()},
                       {"status", valid ? "valid" : "unavailableOrDuplicate"}};
        if (current) {
            const std::uint64_t relative = detail::readUnsigned(data, p, 2, littleEndian, what);
            const std::uint64_t qualityRaw = detail::readUnsigned(data, p + 6, 2, littleEndian, what);
            const std::uint64_t label = detail::readUnsigned(data, p + 8, 4, littleEndian, what);
            const double quality = static_cast<double>(qualityRaw) / 10.0;
            record["relativeRaw"] = relative;
            record["qualityPercent"] = qualityRaw > 1000 ? Json() : Json(quality);
            record["labelCapacityAs"] = label < 100 || label == kUnavailable32 ? Json() : Json(label);
            std::optional<double> relativePercent;
            if (scalingConflict) {
                record["relativeScalingConflict"] =
                    "DOP2443 coefficients raw%, description and invalid range imply /10; no automatic relative "
                    "publication";
            } else if (relative <= 1000) {
                relativePercent = static_cast<double>(relative) / 10.0;
                record["relativePercent"] = *relativePercent;
            }
            const bool accepted = valid && relativePercent && healthValuesAccepted(profile, relativePercent, quality);
            record["relativeHealthAccepted"] = accepted;
            allAccepted = allAccepted && accepted;
            if (accepted) {
                lowestRelative = std::min(lowestRelative.value_or(*relativePercent), *relativePercent);
                lowestQuality = std::min(lowestQuality.value_or(quality), quality);
            }
        }
        records.push_back(std::move(record));
    }
    result.observations["capacityItems"] = records;
    result.observations["capacityScope"] = scope;
    result.observations["selectedSourceLayout"] = memberOf(layout, "id");
    result.fieldEvidence.push_back(Json{{"did", did},
                                        {"layoutId", memberOf(layout, "id")},
                                        {"sourceContainerId", memberOf(layout, "containerId")},
                                        {"sourceStructureId", memberOf(layout, "structureId")},
                                        {"unit", "As"},
                                        {"conversionToAh", "As/3600"},
                                        {"vehicleValidated", false}});
    if (!current) {
        return;
    }
    if (allAccepted) {
        publishHealth(profile, result, lowestRelative, lowestQuality, "0304.minimumAcrossAllPackRelativeCapacities");
    } else if (!scalingConflict && healthPolicy(profile).enabled) {
        // A disabled policy stays silent, as everywhere else.
        result.warnings.push_back(
            "Battery SoH withheld: at least one pack relative capacity or quality fails the configured policy.");
    }
}

void MercedesDecoder::sohCandidates(QByteArrayView data, MercedesDecodeResult& result, bool littleEndian) {
    result.warnings.push_back("020F StateOfHealth DOP describes remaining main-contactor switch cycles; battery "
                              "capacity SoH meaning remains unverified.");
    const std::int64_t count =
        data.isEmpty() ? -1 : static_cast<std::int64_t>(detail::readUnsigned(data, 0, 1, false, "020F count"));
    if (count < 0 || count == 255 || data.size() != 2 * count + 1) {
        result.warnings.push_back("020F does not match the simple singleton-iterator candidate length.");
        return;
    }
    Json candidates = Json::array();
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint64_t raw = detail::readUnsigned(data, 1 + 2 * i, 2, littleEndian, "020F candidate");
        const bool outOfRange = raw > 10000;
        candidates.push_back(Json{{"slot", i + 1},
                                  {"raw", raw},
                                  {"candidatePercent", outOfRange ? Json() : Json(static_cast<double>(raw) / 100.0)},
                                  {"status", outOfRange ? "unavailableOrOutOfRange" : "unverifiedMeaningAndStride"}});
    }
    result.observations["packStateOfHealthCandidates"] = candidates;
}

} // namespace kelvara
