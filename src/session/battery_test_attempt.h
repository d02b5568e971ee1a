#pragma once

#include "core/async.h"
#include "core/cancel_signal.h"
#include "core/json.h"
#include "models/diagnostic_profile.h"
#include "protocol/network/diagnostic_network_interface.h"
#include "session/vehicle_connection_resolver.h"
#include "session/vehicle_connection_settings.h"
#include "session/vehicle_network_preparation.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

class ScanController;

/// Lists the computer's network adapters.
using InventoryOperation = std::function<QCoro::Task<std::vector<DiagnosticNetworkInterface>>()>;

/// Chooses the connection and gateway of an attempt, with the arguments of
/// `VehicleConnectionResolver::resolve`.
using ConnectionResolver = std::function<QCoro::Task<VehicleConnectionResolution>(
    CancelSignal cancel, std::vector<VehicleConnection> candidates, std::string expectedVin,
    std::optional<std::string> identifiedAdapter, LogSink log, std::optional<std::string> lastAdapter,
    DiagnosticProfile profile)>;

/// The texts of the network preparation's consent dialog.
struct NetworkConsentText {
    std::string intro;
    std::string adapter;
    std::string approval;
    std::string next;
    std::string details;
};
NetworkConsentText networkConsentText(const VehicleNetworkPlan& plan, const std::string& brand,
                                      const std::string& model);

/// The questions a test attempt asks the user. Each answer also ends, as no answer, when `stop`
/// fires or the window goes away.
class BatteryTestAttemptHost {
public:
    virtual ~BatteryTestAttemptHost() = default;
    /// True when the user approved the preparation.
    [[nodiscard]] virtual QCoro::Task<bool> approveNetworkPreparation(NetworkConsentText text, CancelSignal stop) = 0;
    /// The index of the VIN the user chose; none when the dialog was closed.
    [[nodiscard]] virtual QCoro::Task<std::optional<std::size_t>> chooseConnectedVehicle(std::vector<std::string> vins,
                                                                                         CancelSignal stop) = 0;
};

/// Where a test attempt is.
enum class BatteryTestStatus {
    idle,               ///< none has run yet
    starting,           ///< opening the attempt's journal
    checkingConnection, ///< adapter inventory, connection resolution and discovery
    preparingNetwork,   ///< within the connection check: adding the vehicle address to the adapter
    reading,            ///< the battery readout
    endedEarly,         ///< ended before the readout: stopped, a question unanswered, or dismissed
    failed,             ///< ended by a failure before or instead of the readout
    readoutEnded,       ///< the readout ran; its values, error or stop are the scan controller's state
};

/// What a test attempt starts from: the window's choice and the connection settings as shown.
struct BatteryTestSetup {
    Json metadata = Json::object(); ///< the journal's metadata
    std::optional<DiagnosticProfile> profile{};
    std::optional<std::string> reuseTestId{}; ///< a retry of the same vehicle keeps its test id
    std::string brand{};
    std::string model{};
    VehicleConnectionFields fields{};
    bool tlsEnabled{false};
    std::vector<DiagnosticNetworkInterface> adapters{};
    std::optional<std::string> identifiedAdapter{}; ///< stable id found by the cable guide
    std::optional<std::string> lastAdapter{};       ///< stable id that last reached a vehicle
};

/// What the window shows of an attempt: plain values, copied on every change.
struct BatteryTestAttemptState {
    BatteryTestStatus status{BatteryTestStatus::idle};
    /// The id of the attempt's journal, until `clearReading` drops the finished journal.
    std::optional<std::string> testId{};
    /// The adapters as last listed, the connection settings as found and the adapter identified
    /// or prepared, all starting from the setup.
    std::vector<DiagnosticNetworkInterface> adapters{};
    VehicleConnectionFields fields{};
    std::optional<std::string> identifiedAdapter{};
    /// After a complete readout of a valid VIN: the stable id of the adapter that reached it.
    std::optional<std::string> vehicleAdapter{};
};

/// One test attempt from the adapter inventory to the battery readout: the inventory, the
/// network preparation (with the user's consent), the connection resolution, the discovery (with
/// the user's choice among several vehicles), the readout, and the journal around them, which the
/// scan controller keeps. Runs one attempt at a time on the event loop.
class BatteryTestAttempt {
public:
    /// `resolve` empty: `VehicleConnectionResolver::resolve`. `changed` runs after every change of
    /// the state.
    BatteryTestAttempt(ScanController& scan, InventoryOperation inventory,
                       WindowsVehicleNetworkPreparation& preparation, ConnectionResolver resolve,
                       std::function<void()> changed);
    BatteryTestAttempt(const BatteryTestAttempt&) = delete;
    BatteryTestAttempt& operator=(const BatteryTestAttempt&) = delete;

    const BatteryTestAttemptState& state() const { return m_state; }

    /// The one who answers the questions; without one every question is answered no.
    void setHost(BatteryTestAttemptHost* host) { m_host = host; }

    /// Runs an attempt to its end; a failure is recorded in the journal, which is finished, and
    /// then raised. One at a time: the caller starts none while one runs.
    [[nodiscard]] QCoro::Task<> run(BatteryTestSetup setup);
    /// Fires the stop signal of a running attempt, which then ends as stopped.
    void stop();
    /// Stops a running attempt, which then ends without touching its state: the window is gone.
    void dismiss();
    /// Clears the scan controller's reading; the test id goes with its finished journal.
    void clearReading();

private:
    /// The journal around the attempt's steps; true when the readout ran.
    [[nodiscard]] QCoro::Task<bool> journaledAttempt();
    /// The steps; true when the readout ran.
    [[nodiscard]] QCoro::Task<bool> readVehicle();
    /// The inventory, preparation, resolution and discovery; false when the attempt ends there.
    [[nodiscard]] QCoro::Task<bool> checkConnection();
    [[nodiscard]] QCoro::Task<bool> prepareVehicleNetwork();
    [[nodiscard]] QCoro::Task<bool> findVehicle();
    [[nodiscard]] QCoro::Task<std::vector<DiagnosticNetworkInterface>> listAdapters(const char* logPrefix);
    void takeOverReading();

    std::optional<std::string> journalTestId() const;
    std::vector<VehicleConnection> connections() const;
    void takeAdapters(std::vector<DiagnosticNetworkInterface> adapters);
    void setStatus(BatteryTestStatus status);
    void notify();
    bool stopped() const;
    /// The attempt must end without a further step: it was dismissed or stopped.
    bool cutShort() const { return m_dismissed || stopped(); }

    ScanController& m_scan;
    InventoryOperation m_inventory;
    WindowsVehicleNetworkPreparation& m_preparation;
    ConnectionResolver m_resolve;
    std::function<void()> m_changed;
    BatteryTestAttemptHost* m_host{nullptr};
    BatteryTestSetup m_setup{};
    BatteryTestAttemptState m_state{};
    std::optional<CancelSignal> m_stopSignal;
    bool m_dismissed{false};
    Lifetime m_lifetime;
};

} // namespace kelvara
