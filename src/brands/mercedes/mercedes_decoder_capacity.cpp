// Capacity figures of the battery controller and the policy that decides which of them may
// become the report's state of health.
#include "brands/mercedes/mercedes_decoder.h"

#include "brands/mercedes/mercedes_profile_reading.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kelvara {

namespace {

// All 32 bits set marks a capacity or label as unavailable.
constexpr std::uint64_t kUnavailable32 = 0xFFFFFFFF;

bool within(std::optional<double> value, double low, double high) {
    // An absent, NaN or infinite value fails, and both bounds are inclusive.
    return value && std::isfinite(*value) && low <= *value && *value <= high;
}

Json optionalNumberJson(std::optional<double> value) {
    return value ? Json(*value) : Json();
}

// The lowest relative capacity and quality of the packs the policy accepted.
struct AcceptedPacks {
    bool all{true};
    std::optional<double> lowestRelative{};
    std::optional<double> lowestQuality{};

    void add(bool accepted, double relative, double quality) {
        all = all && accepted;
        if (accepted) {
            lowestRelative = std::min(lowestRelative.value_or(relative), relative);
            lowestQuality = std::min(lowestQuality.value_or(quality), quality);
        }
    }
};

constexpr const char* kScalingConflict =
    "DOP2443 coefficients raw%, description and invalid range imply /10; no automatic relative publication";

// The 0304 values of one pack record whose capacity sits at `p` + 2: relative, quality and label.
void addPresentPackValues(Json& record, const MercedesSavedLayout& layout, const MercedesDecoderProfile& profile,
                          QByteArrayView data, std::int64_t p, bool littleEndian, AcceptedPacks& accepted) {
    const std::uint64_t relative = detail::readUnsigned(data, p, 2, littleEndian, layout.name);
    const std::uint64_t qualityRaw = detail::readUnsigned(data, p + 6, 2, littleEndian, layout.name);
    const std::uint64_t label = detail::readUnsigned(data, p + 8, 4, littleEndian, layout.name);
    // Quality is in tenths, so raw 987 gives 98.7%.
    const double quality = static_cast<double>(qualityRaw) / 10.0;
    record["relativeRaw"] = relative;
    // The record shows null above 1000. The unclamped quality still goes to the acceptance check,
    // where the 100% ceiling rejects it.
    record["qualityPercent"] = qualityRaw > 1000 ? Json() : Json(quality);
    // A label below 100 As, or one with all bits set, is shown as null.
    record["labelCapacityAs"] = label < 100 || label == kUnavailable32 ? Json() : Json(label);
    std::optional<double> relativePercent;
    // A layout flagged with a scaling conflict never gets a relative percent, so none of its packs
    // can be accepted.
    if (layout.relativeScalingConflict) {
        record["relativeScalingConflict"] = kScalingConflict;
    } else if (relative <= 1000) {
        relativePercent = static_cast<double>(relative) / 10.0;
        record["relativePercent"] = *relativePercent;
    }
    // The status was set by bms40Capacity: "valid" needs a unique pack id and a usable capacity.
    const bool valid = record["status"] == "valid";
    const bool healthy = valid && relativePercent &&
                         MercedesDecoder::healthValuesAccepted(profile.healthPolicy(), relativePercent, quality);
    record["relativeHealthAccepted"] = healthy;
    // A rejected pack passes 0.0, but add ignores the values of a rejected pack.
    accepted.add(healthy, relativePercent.value_or(0.0), quality);
}

} // namespace

bool MercedesDecoder::healthValuesAccepted(const MercedesHealthPolicy& policy, std::optional<double> relative,
                                           std::optional<double> quality) {
    // Acceptance needs an enabled policy, a relative capacity within the policy's report range,
    // and a quality from the policy minimum up to 100%, both bounds inclusive.
    return policy.enabled && within(relative, policy.minimumReportPercent, policy.maximumReportPercent) &&
           within(quality, policy.minimumQualityPercent, 100.0);
}

void MercedesDecoder::publishHealth(const MercedesHealthPolicy& policy, MercedesDecodeResult& result,
                                    std::optional<double> relative, std::optional<double> quality,
                                    const std::string& source, std::optional<double> absoluteCapacityAs) {
    // A disabled policy writes neither an observation nor a warning.
    if (!policy.enabled) {
        return;
    }
    const bool accepted = healthValuesAccepted(policy, relative, quality) &&
                          (!absoluteCapacityAs || *absoluteCapacityAs > 0.0);
    // The acceptance record is written whether or not the values pass.
    result.observations["healthAcceptance"] = Json{
        {"policy", policy.id},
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
    // Dereferencing relative is sound here, because acceptance required it to be present and
    // finite.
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

// Matches layouts whose header is exactly the 1-byte count and whose count * stride + 1 equals the
// payload size. For example, 2 packs of stride 13 need 27 bytes. Ambiguity returns null.
const MercedesSavedLayout* MercedesDecoder::packLayout(const Reading& reading, std::int64_t count) {
    const MercedesSavedLayout* matching = nullptr;
    for (const MercedesSavedLayout& layout : reading.profile.layoutsOf(reading.did)) {
        const auto total = detail::multiplyAdd(count, layout.stride, 1);
        if (layout.headerBytes == 1 && total && *total == reading.data.size()) {
            if (matching) {
                return nullptr;
            }
            matching = &layout;
        }
    }
    return matching;
}

void MercedesDecoder::bms40Capacity(const Reading& reading) {
    const QByteArrayView data = reading.data;
    const std::string& did = reading.did;
    MercedesDecodeResult& result = reading.result;
    // The 1-byte count does not depend on byte order. An empty payload becomes count 0.
    const std::int64_t count = data.isEmpty() ? 0
                                              : static_cast<std::int64_t>(detail::readUnsigned(data, 0, 1, false, did));
    if (count == 0 || count == 255) {
        result.warnings.push_back(did + " capacity count is absent, empty or unavailable.");
        return;
    }
    const MercedesSavedLayout* found = packLayout(reading, count);
    if (!found) {
        result.warnings.push_back(did + " payload length does not select a unique initial/current capacity iterator.");
        return;
    }
    const MercedesSavedLayout& layout = *found;
    const bool present = reading.kind == MercedesCoreDid::presentCapacity;
    const bool littleEndian = reading.profile.littleEndian();
    Json records = Json::array();
    std::set<int> packIds;
    AcceptedPacks accepted;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t base = 1 + layout.stride * i;
        // A numbered pack layout spends each record's first byte on the pack id; otherwise the id
        // is the 1-based slot.
        const int packId = layout.numberedPack
                               ? static_cast<int>(detail::readUnsigned(data, base, 1, false, layout.name))
                               : static_cast<int>(i + 1);
        const std::int64_t p = layout.numberedPack ? base + 1 : base;
        // Present capacity sits after the 2-byte relative value, and initial capacity at the
        // record start.
        const std::uint64_t capacity = detail::readUnsigned(data, present ? p + 2 : p, 4, littleEndian, layout.name);
        // A capacity counts only if it is at least 100 As and not all ones.
        const bool capacityValid = capacity >= 100 && capacity != kUnavailable32;
        // The insert runs first so that every pack id is registered. A duplicate keeps its
        // displayed capacity but is not valid.
        const bool valid = packIds.insert(packId).second && capacityValid;
        Json record = {{"slot", i + 1},
                       {"packId", packId},
                       {"capacityAs", capacityValid ? Json(capacity) : Json()},
                       {"capacityAh", capacityValid ? Json(static_cast<double>(capacity) / 3600.0) : Json()},
                       {"status", valid ? "valid" : "unavailableOrDuplicate"}};
        if (present) {
            addPresentPackValues(record, layout, reading.profile, data, p, littleEndian, accepted);
        }
        records.push_back(std::move(record));
    }
    result.observations["capacityItems"] = records;
    result.observations["capacityScope"] = layout.scope;
    result.observations["selectedSourceLayout"] = layout.id;
    result.fieldEvidence.push_back(Json{{"did", did},
                                        {"layoutId", layout.id},
                                        {"sourceContainerId", layout.containerId},
                                        {"sourceStructureId", layout.structureId},
                                        {"unit", "As"},
                                        {"conversionToAh", "As/3600"},
                                        {"vehicleValidated", false}});
    if (!present) {
        return;
    }
    // Health comes from the lowest relative capacity and the lowest quality across packs, and only
    // when every pack was accepted. A positive count makes both minima present in that case.
    if (accepted.all) {
        publishHealth(reading.profile.healthPolicy(), result, accepted.lowestRelative, accepted.lowestQuality,
                      "0304.minimumAcrossAllPackRelativeCapacities");
    } else if (!layout.relativeScalingConflict && reading.profile.healthPolicy().enabled) {
        // A disabled policy stays silent, as everywhere else.
        result.warnings.push_back(
            "Battery SoH withheld: at least one pack relative capacity or quality fails the configured policy.");
    }
}

void MercedesDecoder::sohCandidates(const Reading& reading) {
    const QByteArrayView data = reading.data;
    const bool littleEndian = reading.profile.littleEndian();
    MercedesDecodeResult& result = reading.result;
    // This warning is added for every 020F reading, before any length check.
    result.warnings.push_back("020F StateOfHealth DOP describes remaining main-contactor switch cycles; battery "
                              "capacity SoH meaning remains unverified.");
    const std::int64_t count = data.isEmpty()
                                   ? -1
                                   : static_cast<std::int64_t>(detail::readUnsigned(data, 0, 1, false, "020F count"));
    // The payload must be the count byte plus 2 bytes per candidate. Count 0 with a 1-byte payload
    // passes and yields an empty list.
    if (count < 0 || count == 255 || data.size() != 2 * count + 1) {
        result.warnings.push_back("020F does not match the simple singleton-iterator candidate length.");
        return;
    }
    Json candidates = Json::array();
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint64_t raw = detail::readUnsigned(data, 1 + 2 * i, 2, littleEndian, "020F candidate");
        // Raw values are hundredths of a percent, so 9550 gives 95.5%. Anything above 10000 has no
        // candidate percent.
        const bool outOfRange = raw > 10000;
        candidates.push_back(Json{{"slot", i + 1},
                                  {"raw", raw},
                                  {"candidatePercent", outOfRange ? Json() : Json(static_cast<double>(raw) / 100.0)},
                                  {"status", outOfRange ? "unavailableOrOutOfRange" : "unverifiedMeaningAndStride"}});
    }
    // 020F yields only observations, never a report field.
    result.observations["packStateOfHealthCandidates"] = candidates;
}

} // namespace kelvara
