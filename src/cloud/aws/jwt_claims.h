#pragma once

#include "core/json.h"
#include "core/utc_time.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The claims of a JSON Web Token as issued by the user pool; the signature is the service's
/// business (the token is only read here, never trusted for access decisions of its own).
class JwtClaims {
public:
    /// Decodes the payload of "<header>.<payload>.<signature>"; anything else is a FormatError
    /// that never quotes the token.
    static JwtClaims decode(std::string_view token);

    const Json& claims() const { return m_claims; }
    /// "exp" as an instant; none when absent.
    std::optional<UtcTime> expiry() const;
    /// "iat", the issuer's time when it issued the token; none when absent.
    std::optional<UtcTime> issuedAt() const;
    /// True once `now` is within `margin` of the expiry (a token without "exp" never expires).
    bool isExpired(UtcTime now, std::chrono::seconds margin = std::chrono::seconds(0)) const;
    /// "cognito:groups": a list of texts or one text of comma-separated names, each trimmed;
    /// empty when absent (a user in no group).
    std::vector<std::string> groups() const;
    std::optional<std::string> stringClaim(std::string_view name) const;

private:
    /// A claim of epoch seconds as an instant; none when absent or out of range.
    std::optional<UtcTime> instantClaim(std::string_view name) const;

    Json m_claims;
};

} // namespace kelvara
