#pragma once

// The run-local state of a Mercedes-Benz readout; only the controller's own sources include it.

#include "core/json.h"
#include "brands/mercedes/mercedes_decode_result.h"
#include "brands/mercedes/mercedes_scan_decoder.h"
#include "session/scan_controller.h"

#include <QByteArray>

#include <optional>
#include <string>

namespace kelvara {

struct ScanController::MercedesRun {
    explicit MercedesRun(const DiagnosticProfile& profile);

    /// The plan runs once the battery controller's VIN and identity are known.
    bool planPending() const;

    MercedesScanDecoder scanDecoder;
    std::optional<MercedesDecodeResult> finalResult{};
    bool authenticationAttempted{false};
    /// The battery access state that the final fields carry as `mercedes_access`.
    Json accessState = Json{{"status", "notRequested"}, {"optional", true}};
    /// The profile's `mercedesReadouts`: `enabled`, `platform`, `planSha256`.
    Json readoutConfig = Json::object();
    std::optional<std::string> bmsVin{};
    /// The whole positive F100 reply of the battery controller (62 F1 00 included).
    std::optional<QByteArray> bmsIdentityReply{};
    bool readoutPlanDone{false};
};

} // namespace kelvara
