#pragma once

#include "app/report_form_rules.h"

namespace kelvara::test {

inline constexpr const char* kReportVin = "YV1XZK7V1P2000001";

/// A finished Volvo EX40 reading with battery values and its decoded VIN.
ReportReading finishedReading();
/// The same vehicle selected, with a model year and valid capacities.
ReportSelection volvoSelection();

} // namespace kelvara::test
