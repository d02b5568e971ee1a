#pragma once

#include "core/json.h"
#include "session/vehicle_connection_resolver.h"
#include "session/vehicle_network_preparation.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// A registration lookup: the enriched record of a plate as typed in a country.
using VehicleLookup = std::function<QCoro::Task<Json>(std::string plate, std::string country)>;

/// Chooses the connection and gateway of an attempt, with the arguments of
/// `VehicleConnectionResolver::resolve`.
using ConnectionResolver = std::function<QCoro::Task<VehicleConnectionResolution>(
    CancelSignal cancel, std::vector<VehicleConnection> candidates, std::string expectedVin,
    std::optional<std::string> identifiedAdapter, LogSink log, std::optional<std::string> lastAdapter,
    DiagnosticProfile profile)>;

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
