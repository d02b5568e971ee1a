#pragma once

#include "core/cancel_signal.h"
#include "core/clock.h"
#include "core/log_sink.h"
#include "models/diagnostic_profile.h"
#include "protocol/doip/doip_connection_options.h"
#include "protocol/doip/doip_records.h"
#include "session/vehicle_connection.h"
#include "session/vehicle_startup_policy.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// One identification exchange on a connection, with the arguments of
/// `VehicleConnectionResolver::probe`.
using VehicleConnectionProbe = std::function<QCoro::Task<std::vector<DoipVehicle>>(
    VehicleConnection connection, DiagnosticProfile profile, LogSink log, CancelSignal cancel)>;

/// What the resolver runs on; the defaults are the real discovery, clock and limits.
struct VehicleResolverEnvironment {
    VehicleConnectionProbe probe{}; ///< none: `VehicleConnectionResolver::probe`
    Clock* clock{nullptr};          ///< none: the system clock
    VehicleStartupPolicy policy{};
};

/// Chooses the one connection and gateway that reach the vehicle, by DoIP vehicle identification
/// from every candidate adapter.
class VehicleConnectionResolver {
public:
    /// The reply window of one probe's discovery, inside the resolver's per-probe limit.
    static constexpr DoipSeconds kProbeWindow{4.0};

    /// Ranks the candidates (identified adapter, then last adapter, then the rest; the profile's
    /// source address first within each), probes one address per adapter, at most four adapters,
    /// in up to two rounds, and picks exactly one gateway reply. With no reply at all on a single
    /// adapter and an IPv4 reference address in the profile, resolves without a vehicle. Throws
    /// VehicleConnectionException with the first problem that applies, or VehicleStartupCancelled
    /// as soon as `cancel` fires.
    [[nodiscard]] static QCoro::Task<VehicleConnectionResolution>
    resolve(CancelSignal cancel, std::vector<VehicleConnection> candidates, std::string expectedVin,
            std::optional<std::string> identifiedAdapter, LogSink log, std::optional<std::string> lastAdapter,
            DiagnosticProfile profile, VehicleResolverEnvironment environment = {});

    /// The identification replies on one connection: requests from its address to the limited
    /// broadcast, the profile's vehicle address and the address's subnet broadcast. The reply
    /// window runs on `clock` (none: the system clock).
    [[nodiscard]] static QCoro::Task<std::vector<DoipVehicle>>
    probe(VehicleConnection connection, DiagnosticProfile profile, LogSink log, CancelSignal cancel,
          DoipSeconds window = kProbeWindow, Clock* clock = nullptr);
};

} // namespace kelvara
