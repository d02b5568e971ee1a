#pragma once

#include "core/utc_time.h"

#include <chrono>
#include <string_view>

namespace kelvara {

/// A manufacture date written YYYY-MM-DD that is a real calendar date, in 1990 or later, and
/// not after `today` (this computer's local date unless a caller fixes it).
bool validManufactureDate(std::string_view text, std::chrono::year_month_day today = localToday());

} // namespace kelvara
