#include "brands/mercedes/mercedes_authentication_result.h"

namespace kelvara {

Json MercedesAuthenticationResult::toJson() const {
    Json json = Json::object();
    json["family"] = profile.family;
    json["variant"] = profile.variant;
    json["protocol"] = protocolName(profile.protocol);
    json["proofAccepted"] = true;
    json["role"] = role;
    json["roleConfirmed"] = roleConfirmed;
    json["serialConfirmed"] = serialConfirmed;
    return json;
}

} // namespace kelvara
