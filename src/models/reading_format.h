#pragma once

#include <string>
#include <string_view>

namespace kelvara {

/// How a battery reading or report number is shown to a person: its name in words, its unit and
/// as many decimals as its decoder resolves and a reader can use.
struct ReadingFormat {
    std::string_view key;   ///< the decoded or report key ("Battery SoC", "battery_capacity_net")
    std::string_view words; ///< "State of charge"
    std::string_view unit;  ///< "%", "V", "km"; empty for a plain number
    int maxDecimals{0};     ///< trailing zeros after the point are dropped
};

/// The format of `key`; none for a key without one.
const ReadingFormat* readingFormatOf(std::string_view key);

/// The value rounded to the key's decimals, trailing zeros dropped, followed by its unit
/// ("78.5 %", "-12.34 A", "398 V", "45678 km"). A key without a format shows the number in its
/// shortest form without a unit.
std::string readingValueText(std::string_view key, double value);

/// The key's name in words; a key without a format names itself.
std::string readingWords(std::string_view key);

} // namespace kelvara
