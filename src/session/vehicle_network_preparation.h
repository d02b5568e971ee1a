#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/paths.h"
#include "models/diagnostic_profile.h"
#include "platform/process_runner.h"
#include "protocol/network/diagnostic_network_interface.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// A plan or a preparation that failed. `message` is shown to the user as it stands; `details`
/// goes only to the log. The text form is message, a blank and details, trimmed.
class VehicleNetworkPreparationException : public Error {
public:
    explicit VehicleNetworkPreparationException(const std::string& message, const std::string& details = {});
    const std::string& message() const { return m_message; }
    const std::string& details() const { return m_details; }

private:
    std::string m_message;
    std::string m_details;
};

/// The temporary address that the vehicle adapter needs for one profile.
class VehicleNetworkPlan {
public:
    VehicleNetworkPlan(DiagnosticNetworkInterface adapter, std::string localIp, std::optional<std::string> vehicleIp,
                       int prefix);

    /// The plan for the profile's addresses on the one connected wired adapter without a
    /// gateway (the identified one, when the cable guide found it). Throws
    /// VehicleNetworkPreparationException, or NetworkInventoryException when that adapter has no
    /// braced GUID.
    static VehicleNetworkPlan forProfile(const DiagnosticProfile& profile,
                                         const std::vector<DiagnosticNetworkInterface>& adapters,
                                         const std::optional<std::string>& identifiedAdapter);

    const DiagnosticNetworkInterface& adapter() const { return m_adapter; }
    const std::string& localIp() const { return m_localIp; }
    /// None when the vehicle is to be found by discovery.
    const std::optional<std::string>& vehicleIp() const { return m_vehicleIp; }
    int prefix() const { return m_prefix; }

    /// The host's command line for its preparation mode.
    std::vector<std::string> helperArguments() const;
    /// The dotted subnet mask of the prefix.
    std::string mask() const;
    /// For the test log: adapter, local_ip, prefix, vehicle_ip, discovery_required, temporary.
    Json toJson() const;

private:
    DiagnosticNetworkInterface m_adapter;
    std::string m_localIp;
    std::optional<std::string> m_vehicleIp;
    int m_prefix;
};

/// Has the host program add a plan's address, elevated after the user's approval: the host runs
/// again through pkexec in its network-preparation mode and reports one result code, which
/// becomes success or a message for the user. One preparation runs at a time.
class WindowsVehicleNetworkPreparation {
public:
    using RunProcess =
        std::function<QCoro::Task<ProcessResult>(std::string program, std::vector<std::string> arguments)>;

    /// The polkit front end; always by its full path, never looked up on PATH.
    static constexpr const char* kElevationProgram = "/usr/bin/pkexec";
    /// The user may leave the approval prompt open a while; after this the attempt is abandoned.
    static constexpr std::chrono::minutes kApprovalLimit{10};

    /// `hostExecutable` must be the full path of the host program (the running one by default).
    explicit WindowsVehicleNetworkPreparation(RunProcess runProcess = runElevationProcess,
                                              std::string hostExecutable = runningExecutable());

    /// Completes when the host reported success; else VehicleNetworkPreparationException, or
    /// the process error when pkexec cannot be run.
    [[nodiscard]] QCoro::Task<> prepare(VehicleNetworkPlan plan);

    bool busy() const { return *m_busy; }

    /// The arguments of kElevationProgram that run the host's preparation mode for `plan`.
    static std::vector<std::string> elevationArguments(const std::string& hostExecutable,
                                                       const VehicleNetworkPlan& plan);

    /// Turns what the elevated run left into success (no throw) or the user's message.
    static void checkResult(const ProcessResult& result);

private:
    [[nodiscard]] static QCoro::Task<ProcessResult> runElevationProcess(std::string program,
                                                                        std::vector<std::string> arguments);

    RunProcess m_runProcess;
    std::string m_hostExecutable;
    // Shared with a running preparation, which clears it even when this object is gone by then.
    std::shared_ptr<bool> m_busy = std::make_shared<bool>(false);
};

} // namespace kelvara
