#pragma once

#include "core/utc_time.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

// The input rules accept or reject what users type and lookups return. None of them fails:
// invalid input gives none or false.

/// A finite, non-negative decimal number; a decimal comma is accepted ("12,5" is 12.5).
std::optional<double> finiteNumber(std::string_view text);

/// Both capacities finite and positive, and the usable (net) not above the gross capacity.
bool validBatteryCapacities(std::string_view gross, std::string_view net);

/// A manufacture date written YYYY-MM-DD that is a real calendar date, in 1990 or later, and
/// not after `today` (this computer's local date unless a caller fixes it).
bool validManufactureDate(std::string_view text, std::chrono::year_month_day today = localToday());

/// The supported model name that a typed model text means: its Mercedes-Benz family alias, else
/// an equal normalised name, else the longest supported name that prefixes it; none otherwise.
std::optional<std::string> matchSupportedModel(std::string_view typed, const std::vector<std::string>& supported);

/// Lower case, "é" as "e", and only a-z and 0-9 kept: the form in which model names compare.
std::string comparableName(std::string_view text);

/// True only for fuel texts that plainly say battery-electric in one of the known spellings.
bool isConfirmedBatteryElectric(std::string_view fuel);

} // namespace kelvara
