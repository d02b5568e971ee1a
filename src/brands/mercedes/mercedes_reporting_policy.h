#pragma once

#include "brands/mercedes/mercedes_decode_result.h"

namespace kelvara {

/// Decides, on a finalised Mercedes-Benz result, which quantity the report calls state of
/// health (the certified energy when there is one) and which voltage it reports (the pack
/// voltage, else the public HV system voltage). With `certifiedEnergyOnly` (platforms whose
/// health is defined by certified energy) no other "Battery SoH" survives.
void applyMercedesReportingPolicy(MercedesDecodeResult& result, bool certifiedEnergyOnly);

} // namespace kelvara
