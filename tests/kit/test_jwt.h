#pragma once

#include "core/json.h"

#include <string>

namespace kelvara::test {

/// An unsigned-looking token "<header>.<claims>.<signature>" with the given claims, in the
/// Base64url form the user pool issues (the client reads claims only).
std::string makeTestJwt(const Json& claims);

} // namespace kelvara::test
