#pragma once

#include "core/json.h"
// moc cannot parse the standard concepts header that this pulls in.
#ifndef Q_MOC_RUN
#include "session/battery_test_attempt.h"
#endif
#include "session/vehicle_network_preparation.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// A registration lookup: the enriched record of a plate as typed in a country.
using VehicleLookup = std::function<QCoro::Task<Json>(std::string plate, std::string country)>;

/// What the test page works with besides the main window's own services. Empty members mean the
/// program's own: the account's registration lookup, the elevated start through pkexec of the
/// running program, the real connection resolution. Tests put their fakes here.
struct RapidTestPageServices {
    VehicleLookup lookup{};
    WindowsVehicleNetworkPreparation::RunProcess runProcess{};
    std::string hostExecutable{};
    ConnectionResolver resolve{};
};

} // namespace kelvara
