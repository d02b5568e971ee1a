/*
 * Keeps decoded results per DID and derives min, average and max fields from a stored full cell
 * array. store and result search a vector of pairs linearly, so insertion order is kept and a
 * repeated DID replaces its earlier result in place. arraySummary reads the stored result for a
 * DID and writes only into the caller's final result. It adds summary fields that are missing,
 * each with an evidence entry, plus a warning when extrema already reported there disagree.
 */
#include "diagnostics/mercedes/mercedes_scan_decoder.h"

#include "diagnostics/mercedes/mercedes_profile_reading.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kelvara {

using detail::memberOf;

void MercedesScanDecoder::store(const std::string& did, MercedesDecodeResult result) {
    const auto it = std::find_if(m_results.begin(), m_results.end(), [&](const auto& entry) { return entry.first == did; });
    if (it != m_results.end()) {
        it->second = std::move(result);
    } else {
        m_results.emplace_back(did, std::move(result));
    }
}

const MercedesDecodeResult* MercedesScanDecoder::result(const std::string& did) const {
    const auto it = std::find_if(m_results.begin(), m_results.end(), [&](const auto& entry) { return entry.first == did; });
    // The pointer refers into m_results, so a later store that appends can invalidate it.
    return it == m_results.end() ? nullptr : &it->second;
}

void MercedesScanDecoder::arraySummary(MercedesDecodeResult& final, const std::string& did) const {
    const MercedesDecodeResult* stored = result(did);
    if (!stored) {
        return;
    }
    // Only "0208" selects voltages; any other DID reads the temperature array.
    const bool voltages = did == "0208";
    const Json& complete = memberOf(memberOf(stored->observations, "arrayQuality"), "complete");
    const Json& array = memberOf(stored->fields, voltages ? "Cell Voltages (V)" : "Cell Temperatures (C)");
    // Nothing is added unless the array is flagged complete, is non-empty and holds only numbers.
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
    // For {3.70, 3.72, 3.74}, the minimum is 3.70, the average 3.72 and the maximum 3.74.
    const double average = sum / static_cast<double>(array.size());
    const char* suffix = voltages ? " Cell Voltage" : " Temperature";
    const std::array<std::pair<std::string, double>, 3> summary{{{std::string("Min") + suffix, minimum},
                                                                 {std::string("Avg") + suffix, average},
                                                                 {std::string("Max") + suffix, maximum}}};
    for (const auto& [key, value] : summary) {
        // A value already present, for example from a summary DID decoded earlier, is kept and
        // gets no new evidence.
        if (final.fields.contains(key)) {
            continue;
        }
        final.fields[key] = value;
        final.fieldEvidence.push_back(Json{{"did", did},
                                           {"reportKey", key},
                                           {"source", "completeValidArraySummary"},
                                           {"vehicleValidated", false}});
    }
    const double tolerance = voltages ? 0.05 : 2.0;
    const auto differs = [&](const std::string& key, double extreme) {
        const auto reported = detail::numberOf(memberOf(final.fields, key));
        return reported && std::fabs(*reported - extreme) > tolerance;
    };
    // A key written just above equals its extreme, so only an earlier value can warn; a Max of
    // 3.80 against 3.74 differs by 0.06 > 0.05. The average is not compared.
    if (differs(summary[0].first, minimum) || differs(summary[2].first, maximum)) {
        final.warnings.push_back(did + " full array extrema differ from the matching summary DID; values may have "
                                       "changed between reads or the selected layout needs validation.");
    }
}

} // namespace kelvara
