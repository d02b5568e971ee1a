#pragma once

#include "core/error.h"
#include "core/held_secrets.h"
#include "core/json.h"
#include "demo/child_process.h"
#include "demo/cloud_emulators.h"
#include "demo/vehicle_link.h"
#include "platform/certificate_maker.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The simulated vehicles the bench can serve, one per shipped brand.
enum class DemoVehicle {
    volvo,
    mercedes,
    renault
};

/// "volvo", "mercedes", "renault"; none for anything else.
std::optional<DemoVehicle> parseDemoVehicle(std::string_view name);

/// What to choose by hand on the test page for a bench vehicle, and the registration plate that
/// the local cloud's lookup answers with the same vehicle.
struct DemoVehicleChoice {
    std::string plate{};
    std::string brand{};
    std::string model{};
    int modelYear{};
    std::string variant{};

    /// "Volvo, EX40, 2025, EX40 Twin Motor"
    std::string text() const;
};

DemoVehicleChoice demoVehicleChoice(DemoVehicle vehicle);

/// The step of the start that failed and why: "The demonstration bench could not start: <step>:
/// <reason>". Everything started before it has been ended.
class DemoBenchError : public Error {
public:
    DemoBenchError(const std::string& step, const std::string& reason);
};

struct DemoBenchOptions {
    DemoVehicle vehicle{DemoVehicle::volvo};
    /// Holds kelvara_local_cloud and kelvara_vehicle_sim.
    std::filesystem::path programs{};
    /// Holds the simulator scenarios (assets/sim).
    std::filesystem::path scenarios{};
    /// tools/emulators with its node_modules.
    std::filesystem::path emulators{};
    /// Told each step as it starts ("Starting the local cloud").
    std::function<void(const std::string&)> progress{};
    /// Polled while the start waits; true ends the start with "stopped".
    std::function<bool()> stopRequested{};
};

/// The account the local cloud knows, for the sign-in.
struct DemoAccount {
    std::string email{};
    std::string password{};
    int voucherBalance{0};
};

/// A whole local bench for the program: a temporary folder, a loopback TLS certificate, the npm
/// storage and table emulators (the bucket made by the first, the tables by the cloud), the local cloud, a simulated
/// vehicle behind its own network namespace, and the deployment.json that points the program at all of it (the cloud
/// serves its update feed). The constructor starts everything in that order, each wait with a deadline; `stop` (or the
/// destructor) ends everything it started by process id, removes the namespace and the folder. While it runs, this
/// process trusts an update key the bench made
/// (`useUpdatePublicKeyInThisProcess`), so a window run in this process can check the feed; the
/// installed program never calls that function, so no file decides which key it trusts.
class DemoBench {
public:
    static constexpr const char* kBucket = "kelvara-bench-diagnostics";
    static constexpr int kVoucherBalance = 5;

    explicit DemoBench(DemoBenchOptions options);
    DemoBench(const DemoBench&) = delete;
    DemoBench& operator=(const DemoBench&) = delete;
    ~DemoBench();

    /// Idempotent; never throws.
    void stop();

    /// The deployment the program reads (KELVARA_DEPLOYMENT).
    const std::filesystem::path& deploymentFile() const { return m_deploymentFile; }
    const DemoAccount& account() const { return m_account; }
    /// What to choose on the test page ("Volvo, EX40, 2025, EX40 Twin Motor").
    std::string vehicleChoice() const;
    /// What to do once the vehicle is chosen, and what the test gives for it.
    std::string nextSteps() const;
    /// The origin of the local cloud ("https://127.0.0.1:<port>").
    const std::string& cloudOrigin() const { return m_cloudOrigin; }
    /// Where the storage emulator keeps the bucket's objects as files.
    std::filesystem::path storageFolder() const;
    /// What the local cloud logs: one line per request with its method, route and status.
    std::filesystem::path cloudLog() const;
    const std::filesystem::path& folder() const { return m_folder; }
    /// The process ids of everything the bench started.
    std::vector<pid_t> processIds() const;
    const VehicleLink* link() const { return m_link.get(); }

private:
    template <typename Step>
    void step(const std::string& name, Step&& run);
    void makeFolder();
    void makeCertificate();
    void startEmulators(const EmulatorRuntime& runtime);
    void startCloud();
    void startVehicle();
    void writeDeployment();
    /// Waits for the first line of `process` that starts with `prefix`; throws naming `what`.
    std::string awaitLine(ChildProcess& process, const std::string& prefix, std::chrono::milliseconds limit,
                          const std::string& what, const std::filesystem::path& log);
    std::filesystem::path scenarioFile() const;

    DemoBenchOptions m_options;
    std::filesystem::path m_folder;
    MadeCertificate m_certificate;
    DemoAccount m_account;
    HeldSecret m_heldPassword; ///< the account's password, masked in every log of this process
    std::unique_ptr<StorageEmulator> m_storage;
    std::unique_ptr<TableEmulator> m_tables;
    std::unique_ptr<ChildProcess> m_cloud;
    std::string m_cloudOrigin;
    Json m_cloudDeployment;
    std::unique_ptr<VehicleLink> m_link;
    std::unique_ptr<ChildProcess> m_vehicle;
    std::filesystem::path m_deploymentFile;
    bool m_trustsOwnUpdateKey{false};
};

} // namespace kelvara
