#pragma once

#include "core/json.h"
#include "core/utc_time.h"
#include "protocol/doip/doip_records.h"
#include "models/diagnostic_profile.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// One read of a readout's plan.
struct ReadPlanEntry {
    int did{0};
    std::string didText{}; ///< four upper-case hexadecimal digits
    int target{0};
    std::optional<std::string> label{};
    bool publish{true}; ///< false: the decoded fields serve the log only

    std::string displayLabel() const { return label.value_or(didText); }
};

/// The enabled requests of `profile`, the VIN read (F190) first, each group in profile order;
/// a request that names no target reads from `defaultTarget`. FormatError for a bad address.
std::vector<ReadPlanEntry> buildReadPlan(const DiagnosticProfile& profile, int defaultTarget);

/// An address as the scan log writes it: lower-case hexadecimal without leading zeros.
std::string logHex(int value);

/// The record of one read reply as the capture and the `uds_response` event keep it.
Json makeResponseRecord(const ReadPlanEntry& read, const DoipReadResult& reply, UtcTime at);

/// True when `fields` hold a value of the battery itself: any key but "vin", "Mileage" and
/// "Ambient Temperature".
bool hasBatteryFields(const Json& fields);

/// Merges decoded `fields` into `decoded`: non-finite numbers are dropped, a list joins an
/// earlier list of the same key, anything else replaces the earlier value.
void mergeDecodedFields(Json& decoded, const Json& fields);

} // namespace kelvara
