#pragma once

#include "core/json.h"

#include <string>

namespace kelvara::localcloud {

/// A token "<header>.<claims>.<signature>" with the given claims, in the Base64url form the
/// user pool issues. The signature is a placeholder: the program's clients read claims only,
/// and the local services know their tokens by value.
std::string makeUnsignedJwt(const Json& claims);

/// The claims of a token of that form; FormatError when it has no readable claims.
Json unsignedJwtClaims(const std::string& token);

} // namespace kelvara::localcloud
