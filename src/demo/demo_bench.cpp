#include "demo/demo_bench.h"

#include "demo/bench_leftovers.h"

#include "core/atomic_file.h"
#include "core/deployment_settings.h"
#include "core/error.h"
#include "core/hex.h"
#include "localcloud/vehicle_data_api.h"
#include "platform/crypto.h"
#include "platform/update/update_public_key.h"

#include <openssl/evp.h>

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

constexpr auto kEmulatorStartLimit = 30s;
constexpr auto kCloudStartLimit = 30s;
constexpr auto kVehicleStartLimit = 15s;
constexpr auto kStopGrace = 5s;
constexpr const char* kDemoEmail = "demo@bench.kelvara.test";

/// What the bench knows of each simulated vehicle: its command-line name, its scenario in
/// assets/sim, its registration plate in the local cloud's vehicle table, what to choose for it on
/// the test page (the catalogue's brand, model and variant; the model year is the table's, so that
/// choosing by hand and looking the plate up give the same vehicle) and what the test then gives.
struct VehicleFacts {
    DemoVehicle vehicle;
    const char* name;
    const char* scenario;
    const char* plate;
    const char* brand;
    const char* model;
    const char* variant;
    const char* nextSteps;
};

constexpr const char* kTestAndReport = "start the test and generate the report";

constexpr VehicleFacts kVehicles[] = {
    {DemoVehicle::volvo, "volvo", "volvo_cma.json", "KLV001", "Volvo", "EX40", "EX40 Twin Motor", kTestAndReport},
    {DemoVehicle::mercedes, "mercedes", "mercedes_bms50.json", "KLV002", "Mercedes-Benz", "EQE", "EQE 350+",
     kTestAndReport},
    {DemoVehicle::renault, "renault", "renault.json", "KLV003", "Renault", "Mégane E-TECH", "Mégane E-TECH EV60",
     "start the test: this Renault gives its VIN only, so the test ends as incomplete, without a report"},
};

/// The model year of the local cloud's vehicle with `plate`.
int modelYearOf(const char* plate) {
    for (const localcloud::DemoVehicle& vehicle : localcloud::demoVehicles()) {
        if (vehicle.plate == plate) {
            return vehicle.modelYear;
        }
    }
    throw Error(std::string("The local cloud has no vehicle with the plate ") + plate);
}

/// An Ed25519 public key made for this run, so that the program's update check can start. The
/// bench publishes no release, so nothing is ever signed and the private half is dropped at once.
std::string makeUpdateKey() {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                                  EVP_PKEY_free);
    QByteArray publicKey(32, '\0');
    std::size_t size = static_cast<std::size_t>(publicKey.size());
    if (!key ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &size) != 1 ||
        size != 32) {
        throw Error("OpenSSL could not make an Ed25519 key");
    }
    return publicKey.toBase64().toStdString();
}

const VehicleFacts& factsOf(DemoVehicle vehicle) {
    for (const VehicleFacts& facts : kVehicles) {
        if (facts.vehicle == vehicle) {
            return facts;
        }
    }
    return kVehicles[0];
}

/// A password for this run only: letters of both cases, digits and a symbol, so that any usual
/// password rule accepts it.
std::string makePassword() {
    const std::string hex = hexBytes(secureRandomBytes(6));
    return "Demo-" + hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4);
}

/// The last lines of a log, for an error that says why a program ended.
std::string logTail(const std::filesystem::path& log) {
    std::string text;
    try {
        text = readFile(log);
    } catch (const std::exception&) {
        return {};
    }
    constexpr std::size_t kTail = 600;
    if (text.size() > kTail) {
        text = "..." + text.substr(text.size() - kTail);
    }
    return text.empty() ? std::string() : "; its log ends with:\n" + text;
}

/// The path of one of the bench's programs; Error when it has not been built.
std::string benchProgram(const std::filesystem::path& folder, const char* name) {
    const std::filesystem::path path = folder / name;
    if (::access(path.c_str(), X_OK) != 0) {
        throw Error(path.string() + " is not built (scripts/build.sh builds it)");
    }
    return path.string();
}

} // namespace

std::optional<DemoVehicle> parseDemoVehicle(std::string_view name) {
    for (const VehicleFacts& facts : kVehicles) {
        if (name == facts.name) {
            return facts.vehicle;
        }
    }
    return std::nullopt;
}

std::string DemoVehicleChoice::text() const {
    return brand + ", " + model + ", " + std::to_string(modelYear) + ", " + variant;
}

DemoVehicleChoice demoVehicleChoice(DemoVehicle vehicle) {
    const VehicleFacts& facts = factsOf(vehicle);
    return {.plate = facts.plate,
            .brand = facts.brand,
            .model = facts.model,
            .modelYear = modelYearOf(facts.plate),
            .variant = facts.variant};
}

DemoBenchError::DemoBenchError(const std::string& step, const std::string& reason)
    : Error("The demonstration bench could not start: " + step + ": " + reason) {}

DemoBench::DemoBench(DemoBenchOptions options)
    : m_options(std::move(options)), m_account{.email = kDemoEmail,
                                               .password = makePassword(),
                                               .voucherBalance = kVoucherBalance},
      m_heldPassword(m_account.password) {
    step("making its temporary folder", [this] { makeFolder(); });
    step("making its loopback TLS certificate", [this] { makeCertificate(); });
    std::optional<EmulatorRuntime> runtime;
    step("finding the cloud emulators", [&] {
        runtime = EmulatorRuntime::find(m_options.emulators);
        if (!runtime) {
            throw Error("node is not installed (scripts/install-deps.sh installs nodejs)");
        }
    });
    step("starting the storage and table emulators", [&] { startEmulators(*runtime); });
    step("starting the local cloud", [this] { startCloud(); });
    step("creating the simulated vehicle's network namespace", [this] { m_link = std::make_unique<VehicleLink>(); });
    step("starting the simulated vehicle", [this] { startVehicle(); });
    step("writing the deployment", [this] { writeDeployment(); });
    step("making its software-update key", [] { useUpdatePublicKeyInThisProcess(makeUpdateKey()); });
    m_trustsOwnUpdateKey = true;
}

DemoBench::~DemoBench() {
    stop();
}

template <typename Step>
void DemoBench::step(const std::string& name, Step&& run) {
    if (m_options.stopRequested && m_options.stopRequested()) {
        stop();
        throw DemoBenchError(name, "stopped");
    }
    if (m_options.progress) {
        m_options.progress(name);
    }
    try {
        run();
    } catch (const std::exception& error) {
        stop();
        throw DemoBenchError(name, error.what());
    }
}

void DemoBench::makeFolder() {
    const auto parent = std::filesystem::temp_directory_path();
    removeAbandonedBenchFolders(parent);
    // Named after this process, so that a later bench can tell whether its bench still runs.
    std::string pattern = (parent / (std::string(kBenchNamePrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        throw Error("mkdtemp failed in " + parent.string());
    }
    m_folder = pattern;
    std::filesystem::create_directories(m_folder / "cloud");
    std::filesystem::create_directories(m_folder / "storage");
}

void DemoBench::makeCertificate() {
    m_certificate = kelvara::makeCertificate({.commonName = "localhost"});
    writeFileAtomically(m_folder / "certificate.pem", m_certificate.certificatePem);
    writeFileAtomically(m_folder / "key.pem", m_certificate.privateKeyPem, 0600);
}

void DemoBench::startEmulators(const EmulatorRuntime& runtime) {
    m_storage = std::make_unique<StorageEmulator>(runtime, storageFolder(), kBucket, kEmulatorStartLimit);
    m_tables = std::make_unique<TableEmulator>(runtime, kEmulatorStartLimit);
}

std::filesystem::path DemoBench::storageFolder() const {
    return m_folder / "storage";
}

std::string DemoBench::awaitLine(ChildProcess& process, const std::string& prefix, std::chrono::milliseconds limit,
                                 const std::string& what, const std::filesystem::path& log) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_options.stopRequested && m_options.stopRequested()) {
            throw Error("stopped");
        }
        if (!process.lineReady(100ms)) {
            continue;
        }
        const auto line = process.readLine(0ms);
        if (!line) {
            throw Error(what + " ended before it was ready" + logTail(log));
        }
        if (line->starts_with(prefix)) {
            return line->substr(prefix.size());
        }
    }
    throw Error(what + " was not ready within " + std::to_string(limit.count() / 1000) + " s" + logTail(log));
}

std::filesystem::path DemoBench::cloudLog() const {
    return m_folder / "local_cloud.log";
}

void DemoBench::startCloud() {
    const std::filesystem::path log = cloudLog();
    std::vector<std::string> argv{benchProgram(m_options.programs, "kelvara_local_cloud"),
                                  "--folder",
                                  (m_folder / "cloud").string(),
                                  "--certificate",
                                  (m_folder / "certificate.pem").string(),
                                  "--key",
                                  (m_folder / "key.pem").string(),
                                  "--account-email",
                                  m_account.email,
                                  "--account-password",
                                  m_account.password,
                                  "--voucher-balance",
                                  std::to_string(m_account.voucherBalance),
                                  "--storage-endpoint",
                                  m_storage->origin(),
                                  "--storage-bucket",
                                  kBucket,
                                  "--tables-endpoint",
                                  m_tables->origin()};
    if (m_options.vehicle == DemoVehicle::mercedes) {
        argv.insert(argv.end(), {"--company-grant", scenarioFile().string()});
    }
    m_cloud = std::make_unique<ChildProcess>(
        ChildOptions{.argv = argv, .errorFile = log, .ownProcessGroup = true, .endsWithStarter = true});
    m_cloudOrigin = awaitLine(*m_cloud, "ready ", kCloudStartLimit, "the local cloud", log);
    m_cloudDeployment = parseJson(readFile(m_folder / "cloud" / DeploymentSettings::kFileName), "deployment");
    if (!m_cloudDeployment.is_object()) {
        throw Error("the local cloud's deployment.json is not an object");
    }
}

std::filesystem::path DemoBench::scenarioFile() const {
    std::filesystem::path file = m_options.scenarios / factsOf(m_options.vehicle).scenario;
    if (!std::filesystem::is_regular_file(file)) {
        throw Error("no simulator scenario " + file.string());
    }
    return file;
}

void DemoBench::startVehicle() {
    const std::filesystem::path log = m_folder / "vehicle_sim.log";
    std::vector<std::string> argv = m_link->execPrefix();
    argv.insert(argv.end(), {benchProgram(m_options.programs, "kelvara_vehicle_sim"), "--scenario",
                             scenarioFile().string(), "--address", m_link->vehicleAddress()});
    // Through sudo the simulator stays in this process's group, where sudo may ask for the password.
    m_vehicle = std::make_unique<ChildProcess>(
        ChildOptions{.argv = argv, .errorFile = log, .ownProcessGroup = ::geteuid() == 0, .endsWithStarter = true});
    awaitLine(*m_vehicle, "listening tcp ", kVehicleStartLimit, "the simulated vehicle", log);
}

void DemoBench::writeDeployment() {
    Json deployment = m_cloudDeployment;
    deployment[DeploymentSettings::kTrustedCertificatesSetting] = m_certificate.certificatePem;
    deployment[DeploymentSettings::kSimulatedVehicleAdapterSetting] = m_link->adapterName();
    m_deploymentFile = m_folder / DeploymentSettings::kFileName;
    writeFileAtomically(m_deploymentFile, dumpPretty(deployment));
}

std::string DemoBench::vehicleChoice() const {
    return demoVehicleChoice(m_options.vehicle).text();
}

std::string DemoBench::nextSteps() const {
    return factsOf(m_options.vehicle).nextSteps;
}

std::vector<pid_t> DemoBench::processIds() const {
    std::vector<pid_t> pids;
    for (const ChildProcess* process : {m_storage ? &m_storage->process() : nullptr,
                                        m_tables ? &m_tables->process() : nullptr, m_cloud.get(), m_vehicle.get()}) {
        if (process) {
            pids.push_back(process->pid());
        }
    }
    return pids;
}

void DemoBench::stop() {
    if (std::exchange(m_trustsOwnUpdateKey, false)) {
        useUpdatePublicKeyInThisProcess(std::nullopt);
    }
    try {
        if (m_vehicle) {
            m_vehicle->terminate(kStopGrace);
        }
        if (m_link) {
            m_link->remove();
        }
        if (m_cloud) {
            m_cloud->terminate(kStopGrace);
        }
        for (ChildProcess* emulator :
             {m_tables ? &m_tables->process() : nullptr, m_storage ? &m_storage->process() : nullptr}) {
            if (emulator) {
                emulator->terminate(kStopGrace);
            }
        }
    } catch (const std::exception&) {
        // Ending is best effort; the handles below still kill by PID.
    }
    m_vehicle.reset();
    m_link.reset();
    m_cloud.reset();
    m_tables.reset();
    m_storage.reset();
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        m_folder.clear();
    }
}

} // namespace kelvara
