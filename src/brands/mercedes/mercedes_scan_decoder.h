#pragma once

#include "core/json.h"
#include "brands/mercedes/mercedes_decode_result.h"
#include "brands/mercedes/mercedes_decoder_profile.h"

#include <string>
#include <vector>

namespace kelvara {

/// The Mercedes-Benz decoding of one test: the profile and the result of each DID's last
/// published read, in the order in which the DIDs were first read.
class MercedesScanDecoder {
public:
    /// Reads the profile's decoder settings once, for every DID of the test.
    explicit MercedesScanDecoder(const Json& profile) : m_profile(profile) {}

    const MercedesDecoderProfile& profile() const { return m_profile; }

    /// Stores the result of a published read; a re-read replaces it and keeps the DID's place.
    void store(const std::string& did, MercedesDecodeResult result);

    /// The stored result of a DID (four upper-case hex digits), or none.
    const MercedesDecodeResult* result(const std::string& did) const;

    /// DIDs in first-read order with their results.
    const std::vector<std::pair<std::string, MercedesDecodeResult>>& results() const { return m_results; }

    /// Merges the stored per-DID results and then the supplemental results (in the runner's
    /// order) into one new final result with its cross-DID checks and readiness record. Core
    /// values win over supplemental ones. Called once per test; the stored results stay as they are.
    MercedesDecodeResult finalizeForReport(const std::vector<MercedesDecodeResult>& supplemental) const;

    /// End-of-test state of health from matched initial (0302) and present (0304) capacities,
    /// when the profile's health policy allows it and no earlier path set "Battery SoH".
    void matchedCapacityRatio(MercedesDecodeResult& final) const;

    /// End-of-test check of the complete array of "0208" or "0202" against `final`: fills the
    /// summary keys that `final` lacks and warns when its extrema disagree with the array's.
    void arraySummary(MercedesDecodeResult& final, const std::string& did) const;

private:
    MercedesDecodeResult mergedCoreResults() const;

    MercedesDecoderProfile m_profile;
    std::vector<std::pair<std::string, MercedesDecodeResult>> m_results;
};

} // namespace kelvara
