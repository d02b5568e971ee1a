#pragma once

#include "core/error.h"

#include <optional>
#include <string>

namespace kelvara::test {

/// The text of a kept failure, none when there is none; what assertions on stored failures compare.
inline std::optional<std::string> failureText(const std::optional<ErrorRecord>& failure) {
    return failure ? std::optional(failure->text) : std::nullopt;
}

} // namespace kelvara::test
