#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// Maps a typed Mercedes-Benz model text to its supported family ("C-Class", "CLA", "GLA",
/// "GLB" or "GLC"), or none.
std::optional<std::string> mercedesModelAlias(std::string_view text);

} // namespace kelvara
