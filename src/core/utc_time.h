#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// A UTC instant with microsecond resolution, the resolution of every time the system writes.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

UtcTime utcNow();

/// ISO-8601 in UTC: "2026-12-15T19:21:37.123Z", with six fraction digits when the microseconds
/// are not zero ("2026-12-15T19:21:37.123456Z").
std::string formatIso8601(UtcTime time);

/// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM|±HHMM)" (a blank may stand for the "T"; an
/// instant without zone is read as UTC); none for anything else or a date that does not exist.
std::optional<UtcTime> parseIso8601(std::string_view text);

/// "YYYYMMDD", `separator`, "HHMMSS" in UTC, seconds truncated: the compact stamp of object keys
/// ("20260105091403") and of request signatures ("20150830T123600").
std::string formatCompactUtc(UtcTime time, std::string_view separator = {});

/// The local calendar date of this computer, for rules that speak of "today".
std::chrono::year_month_day localToday();

/// "YYYY-MM-DD".
std::string formatDate(std::chrono::year_month_day date);

} // namespace kelvara
