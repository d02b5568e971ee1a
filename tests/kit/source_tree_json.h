#pragma once

#include "core/json.h"

#include <string>

namespace kelvara::test {

/// The JSON file at `relative` under the source tree (a shipped profile or scenario); a missing
/// or malformed file throws, naming it.
Json sourceTreeJson(const std::string& relative);

} // namespace kelvara::test
