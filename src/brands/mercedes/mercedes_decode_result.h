#pragma once

#include "core/json.h"

#include <string>
#include <vector>

namespace kelvara {

/// The decoded output of one Mercedes-Benz DID, of one supplemental read of the readout plan, and
/// of a whole test once finalised. Only values that passed their checks reach `fields`; everything
/// else learned stays in `observations`.
struct MercedesDecodeResult {
    Json fields = Json::object();       // report values under their report keys
    Json observations = Json::object(); // raw hex, identity data, intermediate values, layouts
    std::vector<std::string> warnings;  // why something was withheld, in the order of the checks
    std::vector<Json> fieldEvidence;    // where each decoded value came from

    /// {"fields", "observations", "warnings", "fieldEvidence"}.
    Json toJson() const;
    /// {"fields", "observations", "fieldEvidence", "warnings"}: the decoding that a supplemental
    /// read's record has always carried.
    Json toSupplementalJson() const;
};

/// The decoded output of one supplemental read of the readout plan.
using MercedesReadoutValues = MercedesDecodeResult;

/// Evidence records whose "reportKey" is `key`, removed in place.
void eraseEvidenceOf(std::vector<Json>& evidence, std::string_view key);

/// The first evidence record whose "reportKey" is `key`, or none.
const Json* firstEvidenceOf(const std::vector<Json>& evidence, std::string_view key);

} // namespace kelvara
