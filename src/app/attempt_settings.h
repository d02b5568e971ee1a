#pragma once

#include "app/rapid_test_page_state.h"
#include "models/vehicle_details.h"
#include "session/vehicle_connection_settings.h"

namespace kelvara {

/// The parts of a test attempt's settings that come from the window's vehicle selection; the
/// connection settings and their checks are in session/vehicle_connection_settings.h.

/// A profile is selected and both DoIP addresses are filled in.
bool setupReady(const RapidTestPageState& page);

/// The vehicle of the attempt, from the choice, the lookup and the fields.
VehicleDetails attemptVehicle(const RapidTestPageState& page);

} // namespace kelvara
