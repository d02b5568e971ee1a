#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// The supported Mercedes-Benz model family that a typed model name stands for ("C-Class", "CLA",
/// "GLA", "GLB" or "GLC"), or none. Case and surrounding blanks do not matter.
std::optional<std::string> mercedesModelAlias(std::string_view model);

} // namespace kelvara
