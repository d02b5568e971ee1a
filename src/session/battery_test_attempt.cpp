#include "session/battery_test_attempt.h"

#include "core/error.h"
#include "core/text.h"
#include "journal/diagnostic_journal.h"
#include "platform/system_name.h"
#include "protocol/network/network_inventory.h"
#include "session/scan_controller.h"
#include "session/vehicle_connection.h"

#include <algorithm>

namespace kelvara {
namespace {

Json adaptersJson(const std::vector<DiagnosticNetworkInterface>& adapters) {
    Json list = Json::array();
    for (const auto& adapter : adapters) {
        list.push_back(adapter.toJson());
    }
    return list;
}

std::string decodedVin(const ScanControllerState& scan) {
    const auto vin = scan.decoded.find("vin");
    return vin != scan.decoded.end() && vin->is_string() ? vin->get<std::string>() : std::string();
}

[[nodiscard]] QCoro::Task<VehicleConnectionResolution>
resolveConnection(CancelSignal cancel, std::vector<VehicleConnection> candidates, std::string expectedVin,
                  std::optional<std::string> identifiedAdapter, LogSink log, std::optional<std::string> lastAdapter,
                  DiagnosticProfile profile) {
    return VehicleConnectionResolver::resolve(std::move(cancel), std::move(candidates), std::move(expectedVin),
                                              std::move(identifiedAdapter), std::move(log), std::move(lastAdapter),
                                              profile);
}

} // namespace

NetworkConsentText networkConsentText(const VehicleNetworkPlan& plan, const std::string& brand,
                                      const std::string& model) {
    const auto& adapter = plan.adapter();
    NetworkConsentText text;
    text.intro = "Kelvara needs to prepare the wired adapter for your " + brand + " " + model + " before testing.";
    text.adapter = adapter.description && !adapter.description->empty() ? *adapter.description : adapter.name;
    text.approval = "Approve the " + std::string(kSystemName) +
                    " administrator prompt. Kelvara adds a temporary vehicle address until the adapter is reset or " +
                    kSystemName + " restarts. Your existing addresses, Wi-Fi, DNS, gateway and MAC settings are kept.";
    text.next = "Then Kelvara will connect to the vehicle and read its battery. Keep the cable connected and "
                "ignition on.";
    text.details = "Add " + plan.localIp() + " / " + plan.mask() + "\n" +
                   (plan.vehicleIp() ? "Vehicle " + *plan.vehicleIp() : "Vehicle IP: wait for a discovery reply");
    return text;
}

BatteryTestAttempt::BatteryTestAttempt(ScanController& scan, InventoryOperation inventory,
                                       WindowsVehicleNetworkPreparation& preparation, ConnectionResolver resolve,
                                       std::function<void()> changed)
    : m_scan(scan), m_inventory(std::move(inventory)), m_preparation(preparation),
      m_resolve(resolve ? std::move(resolve) : ConnectionResolver(resolveConnection)), m_changed(std::move(changed)) {}

void BatteryTestAttempt::stop() {
    if (m_stopSignal) {
        m_stopSignal->fire();
    }
}

void BatteryTestAttempt::dismiss() {
    m_dismissed = true;
    stop();
}

void BatteryTestAttempt::clearReading() {
    // The scan controller drops a finished journal; the test id must be gone before it notifies.
    const auto& journal = m_scan.journal();
    if (!journal || journal->isFinished()) {
        m_state.testId.reset();
    }
    m_scan.clear();
}

bool BatteryTestAttempt::stopped() const {
    return m_stopSignal && m_stopSignal->isFired();
}

void BatteryTestAttempt::notify() {
    if (m_changed) {
        m_changed();
    }
}

void BatteryTestAttempt::setStatus(BatteryTestStatus status) {
    m_state.status = status;
    notify();
}

std::optional<std::string> BatteryTestAttempt::journalTestId() const {
    const auto& journal = m_scan.journal();
    return journal ? std::optional<std::string>(journal->testId()) : std::nullopt;
}

std::vector<VehicleConnection> BatteryTestAttempt::connections() const {
    if (!m_setup.profile) {
        return {};
    }
    return vehicleConnections(m_state.adapters, *m_setup.profile, m_state.fields.vehicleIp);
}

void BatteryTestAttempt::takeAdapters(std::vector<DiagnosticNetworkInterface> adapters) {
    m_state.adapters = std::move(adapters);
    selectConnection(m_state.adapters, m_setup.profile, m_state.fields);
    notify();
}

QCoro::Task<> BatteryTestAttempt::run(BatteryTestSetup setup) {
    const auto alive = m_lifetime.guard();
    m_setup = std::move(setup);
    m_state = BatteryTestAttemptState();
    m_state.adapters = m_setup.adapters;
    m_state.fields = m_setup.fields;
    m_state.identifiedAdapter = m_setup.identifiedAdapter;
    m_stopSignal = CancelSignal();
    setStatus(BatteryTestStatus::starting);

    auto attempt = journaledAttempt();
    auto attempting = settled(std::move(attempt));
    const auto outcome = co_await std::move(attempting);
    if (!alive) {
        outcome.rethrowFailure();
        co_return;
    }
    m_stopSignal.reset();
    if (outcome.failure) {
        setStatus(BatteryTestStatus::failed);
    }
    outcome.rethrowFailure();
}

QCoro::Task<bool> BatteryTestAttempt::journaledAttempt() {
    const auto alive = m_lifetime.guard();
    auto beginning = m_scan.beginTest(m_setup.metadata, m_setup.profile, m_setup.reuseTestId);
    co_await std::move(beginning);
    if (!alive) {
        co_return false;
    }
    m_state.testId = journalTestId();
    notify();

    auto body = readVehicle();
    auto reading = settled(std::move(body));
    const auto outcome = co_await std::move(reading);
    if (!alive) {
        outcome.rethrowFailure();
        co_return false;
    }
    if (outcome.failure) {
        m_state.status = BatteryTestStatus::failed;
        m_scan.recordFailure(outcome.failure);
        notify();
    } else if (!*outcome.value) {
        setStatus(BatteryTestStatus::endedEarly);
    }
    auto finishing = m_scan.finishAttempt();
    co_await std::move(finishing);
    outcome.rethrowFailure();
    co_return *outcome.value;
}

QCoro::Task<std::vector<DiagnosticNetworkInterface>> BatteryTestAttempt::listAdapters(const char* logPrefix) {
    const auto alive = m_lifetime.guard();
    auto listing = m_inventory();
    auto adapters = co_await std::move(listing);
    if (alive) {
        m_scan.log(logPrefix + dumpCompact(adaptersJson(adapters)));
    }
    co_return adapters;
}

QCoro::Task<bool> BatteryTestAttempt::readVehicle() {
    const auto alive = m_lifetime.guard();
    if (stopped()) {
        m_scan.cancel();
        co_return false;
    }
    setStatus(BatteryTestStatus::checkingConnection);
    auto checking = checkConnection();
    auto settling = settled(std::move(checking));
    const auto checked = co_await std::move(settling);
    if (!alive) {
        co_return false;
    }
    if (checked.failure) {
        if (stopped()) {
            co_return false; // a stop during the check ends the attempt quietly as stopped
        }
        checked.rethrowFailure();
    }
    if (!*checked.value || cutShort()) {
        co_return false;
    }

    checkAttemptSettings(m_setup.profile, m_state.fields, m_state.adapters);
    const DiagnosticProfile profile = profileWithSettings(*m_setup.profile, m_state.fields, m_setup.tlsEnabled);
    const DoipConnectionOptions options = attemptConnectionOptions(m_state.fields, m_setup.tlsEnabled);
    const std::vector<HeldSecret> heldConnectionSecrets = holdConnectionSecrets(m_state.fields);
    const int target = static_cast<int>(parseHexAddress(Json(m_state.fields.targetAddress)).value_or(0));
    const std::string vin = m_state.fields.vin;

    setStatus(BatteryTestStatus::reading);
    auto running = m_scan.run(vin, options, profile, target);
    co_await std::move(running);
    if (!alive || m_dismissed) {
        co_return false;
    }
    takeOverReading();
    co_return true;
}

void BatteryTestAttempt::takeOverReading() {
    const ScanControllerState& result = m_scan.state();
    const std::string decoded = decodedVin(result);
    const bool validVin = isValidVin(decoded);
    if (validVin) {
        m_state.fields.vin = decoded;
    }
    if (validVin && !result.error && !result.cancelled && m_scan.hasBatteryValues()) {
        const auto candidates = connections();
        const std::string& source = m_state.fields.sourceIp;
        const auto used = std::find_if(candidates.begin(), candidates.end(),
                                       [&](const VehicleConnection& candidate) { return candidate.address == source; });
        if (used != candidates.end()) {
            m_state.vehicleAdapter = used->adapter.stableId();
        }
    }
    setStatus(BatteryTestStatus::readoutEnded);
}

QCoro::Task<bool> BatteryTestAttempt::checkConnection() {
    const auto alive = m_lifetime.guard();
    auto listing = listAdapters("Adapter inventory: ");
    auto adapters = co_await std::move(listing);
    if (!alive || m_dismissed) {
        co_return false;
    }
    takeAdapters(std::move(adapters));
    if (stopped()) {
        m_scan.cancel();
        co_return false;
    }
    if (!m_setup.profile) {
        throw StateError("Select or import a diagnostic profile.");
    }
    if (connections().empty()) {
        const auto& listed = m_state.adapters;
        if (std::any_of(listed.begin(), listed.end(),
                        [](const auto& adapter) { return adapter.kind == DiagnosticAdapterKind::unknown; })) {
            throw NetworkInventoryException("Adapter type information is incomplete");
        }
        if (std::any_of(listed.begin(), listed.end(), [](const auto& adapter) {
                return adapter.kind == DiagnosticAdapterKind::wired && adapter.isConnected();
            })) {
            auto preparing = prepareVehicleNetwork();
            const bool prepared = co_await std::move(preparing);
            if (!alive || !prepared) {
                co_return false;
            }
        }
    }

    auto resolving = m_resolve(*m_stopSignal, connections(), m_state.fields.vin, m_state.identifiedAdapter,
                               m_scan.logSink(), m_setup.lastAdapter, *m_setup.profile);
    const VehicleConnectionResolution resolution = co_await std::move(resolving);
    if (!alive || cutShort()) {
        co_return false;
    }
    VehicleConnectionFields& fields = m_state.fields;
    fields.sourceIp = resolution.connection.address;
    if (resolution.vehicle) {
        fields.vehicleIp = resolution.vehicle->ip;
        fields.protocolVersion = std::to_string(resolution.vehicle->protocolVersion);
        if (trimmed(fields.vin).empty() && isValidVin(resolution.vehicle->vin)) {
            fields.vin = toUpperAscii(resolution.vehicle->vin);
        }
    }
    notify();
    if (resolution.vehicle) {
        m_scan.log("Selected vehicle identification: " + dumpCompact(resolution.vehicle->toJson()));
    }
    if (!holdsIPv4Address(m_state.fields.vehicleIp)) {
        auto finding = findVehicle();
        const bool found = co_await std::move(finding);
        co_return found;
    }
    co_return true;
}

QCoro::Task<bool> BatteryTestAttempt::prepareVehicleNetwork() {
    const auto alive = m_lifetime.guard();
    const VehicleNetworkPlan plan = VehicleNetworkPlan::forProfile(*m_setup.profile, m_state.adapters,
                                                                   m_state.identifiedAdapter);
    bool approved = false;
    if (m_host) {
        auto asking = m_host->approveNetworkPreparation(networkConsentText(plan, m_setup.brand, m_setup.model),
                                                        *m_stopSignal);
        approved = co_await std::move(asking);
    }
    if (!alive) {
        co_return false;
    }
    if (!approved || cutShort()) {
        m_scan.cancel();
        co_return false;
    }

    setStatus(BatteryTestStatus::preparingNetwork);
    try {
        m_scan.log("Preparing vehicle network: " + dumpCompact(plan.toJson()));
        auto preparing = m_preparation.prepare(plan);
        co_await std::move(preparing);
        if (!alive) {
            co_return false;
        }
        auto listing = listAdapters("Adapter inventory after preparation: ");
        auto adapters = co_await std::move(listing);
        if (!alive) {
            co_return false;
        }
        if (cutShort()) {
            setStatus(BatteryTestStatus::checkingConnection);
            co_return false;
        }
        takeAdapters(std::move(adapters));
        const std::string planAdapter = plan.adapter().stableId();
        const auto candidates = connections();
        const bool available = std::any_of(candidates.begin(), candidates.end(), [&](const VehicleConnection& c) {
            return c.adapter.stableId() == planAdapter && c.address == plan.localIp();
        });
        if (!available) {
            throw VehicleNetworkPreparationException(std::string(kSystemName) +
                                                     " has not made the vehicle address available. Keep the adapter "
                                                     "connected and try again.");
        }
        m_state.identifiedAdapter = planAdapter;
        setStatus(BatteryTestStatus::checkingConnection);
        co_return true;
    } catch (...) {
        if (alive) {
            setStatus(BatteryTestStatus::checkingConnection);
        }
        throw;
    }
}

QCoro::Task<bool> BatteryTestAttempt::findVehicle() {
    const auto alive = m_lifetime.guard();
    const VehicleConnectionFields& fields = m_state.fields;
    const auto targets = discoveryTargets(m_state.adapters, fields.sourceIp);
    const int port = discoveryPort(*m_setup.profile);
    const auto protocolVersion = parseDecimalInteger(trimmed(fields.protocolVersion));
    if (!protocolVersion) {
        throw FormatError("The DoIP protocol version must be a whole number.");
    }
    auto discovering = m_scan.discover(targets, trimmed(fields.sourceIp), port, static_cast<int>(*protocolVersion));
    auto settling = settled(std::move(discovering));
    const auto discovered = co_await std::move(settling);
    if (!alive || m_dismissed || m_scan.state().cancelled) {
        co_return false;
    }
    discovered.rethrowFailure();
    const std::vector<DoipVehicle>& replies = *discovered.value;
    if (replies.empty()) {
        throw StateError("No vehicle identification reply.");
    }
    const std::string wanted = toUpperAscii(trimmed(m_state.fields.vin));
    std::optional<std::size_t> choice = automaticReplyChoice(replies, wanted);
    if (!choice && m_host) {
        std::vector<std::string> vins;
        for (const auto& reply : replies) {
            vins.push_back(reply.vin);
        }
        auto asking = m_host->chooseConnectedVehicle(std::move(vins), *m_stopSignal);
        choice = co_await std::move(asking);
    }
    if (!alive || !choice || *choice >= replies.size() || m_dismissed) {
        co_return false;
    }
    const DoipVehicle& reply = replies[*choice];
    checkChosenVin(wanted, reply.vin);
    VehicleConnectionFields& target = m_state.fields;
    target.vehicleIp = reply.ip;
    target.protocolVersion = std::to_string(reply.protocolVersion);
    if (target.vin.empty() && isValidVin(reply.vin)) {
        target.vin = reply.vin;
    }
    notify();
    co_return true;
}

} // namespace kelvara
