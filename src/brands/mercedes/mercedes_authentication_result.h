#pragma once

#include "core/json.h"
#include "models/mercedes_authentication_types.h"

namespace kelvara {

/// The outcome of a successful battery controller authentication.
struct MercedesAuthenticationResult {
    MercedesAuthenticationProfile profile{};
    int role{0};                 ///< the role of the certificate used
    bool roleConfirmed{false};   ///< the controller reported this role after authenticating (BMS50)
    bool serialConfirmed{false}; ///< the controller reported this certificate serial (BMS40)

    /// {"family", "variant", "protocol", "proofAccepted" (always true), "role", "roleConfirmed",
    /// "serialConfirmed"}.
    Json toJson() const;
};

} // namespace kelvara
