#include "app/rapid_test_page_controller.h"

#include "app/customer_presentation.h"
#include "app/shell_controller.h"
#include "app/attempt_settings.h"
#include "app/vehicle_selection.h"
#include "cloud/auth_session_service.h"
#include "cloud/vehicle_lookup_service.h"
#include "cloud/vehicle_lookup_settings.h"
#include "core/async.h"
#include "core/error.h"
#include "core/preference_store.h"
#include "core/text.h"
#include "journal/diagnostic_journal.h"
#include "journal/logger_service.h"
#include "platform/ipv4_text.h"
#include "platform/system_name.h"
#include "platform/update/software_updates.h"
#include "protocol/network/network_inventory.h"
#include "session/scan_controller.h"

#include <QCoreApplication>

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

Json attemptMetadata(const RapidTestPageState& page) {
    return Json{{"brand", page.brand},
                {"model", page.model},
                {"vin", page.fields.vin},
                {"license_plate", page.fields.registration}};
}

Json selectionLogData(const RapidTestPageState& page) {
    return Json{{"brand", page.brand},
                {"model", page.model},
                {"profile_id", page.profile ? Json(page.profile->id()) : Json(nullptr)},
                {"setup_ready", setupReady(page)}};
}

Json variantLogData(const RapidTestPageState& page, const std::optional<VehicleVariant>& variant) {
    return Json{
        {"brand", page.brand}, {"model", page.model}, {"variant", variant ? Json(variant->display()) : Json(nullptr)}};
}

Json cableLogData(const RapidTestPageState& page) {
    return Json{{"identified_adapter", page.identifiedAdapter ? Json(*page.identifiedAdapter) : Json(nullptr)},
                {"reconnect_step", page.reconnectStep}};
}

void fillCapacities(RapidTestPageFields& fields, const CapacityTexts& texts) {
    fields.grossCapacity = texts.gross;
    fields.netCapacity = texts.net;
    fields.range = texts.range;
}

bool isIPv4Field(const std::string& text) {
    return parseIPv4(trimmed(text)).has_value();
}

std::string decodedVin(const ScanControllerState& scan) {
    const auto vin = scan.decoded.find("vin");
    return vin != scan.decoded.end() && vin->is_string() ? vin->get<std::string>() : std::string();
}

std::string providerNameOf(const DeploymentSettings& deployment) {
    const Json* name = deployment.find(VehicleLookupSettings::kVehicleDataProvider);
    return name && name->is_string() ? name->get<std::string>() : std::string();
}

[[nodiscard]] QCoro::Task<VehicleConnectionResolution>
resolveConnection(CancelSignal cancel, std::vector<VehicleConnection> candidates, std::string expectedVin,
                  std::optional<std::string> identifiedAdapter, LogSink log, std::optional<std::string> lastAdapter,
                  DiagnosticProfile profile) {
    return VehicleConnectionResolver::resolve(std::move(cancel), std::move(candidates), std::move(expectedVin),
                                              std::move(identifiedAdapter), std::move(log), std::move(lastAdapter),
                                              std::move(profile));
}

/// The program's elevated start, or the test's stand-in for the process it runs.
std::unique_ptr<WindowsVehicleNetworkPreparation> networkPreparationFor(const RapidTestPageServices& services) {
    if (!services.runProcess) {
        return std::make_unique<WindowsVehicleNetworkPreparation>();
    }
    const std::string host = services.hostExecutable.empty() ? QCoreApplication::applicationFilePath().toStdString()
                                                             : services.hostExecutable;
    return std::make_unique<WindowsVehicleNetworkPreparation>(services.runProcess, host);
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

RapidTestPageController::RapidTestPageController(ShellController& shell)
    : QObject(nullptr), m_shell(shell), m_lookup(shell.services().testPage.lookup),
      m_lookupProviderName(providerNameOf(shell.services().deployment)),
      m_preparation(networkPreparationFor(shell.services().testPage)) {
    if (!m_lookup) {
        m_lookupService = std::make_unique<VehicleLookupService>(shell.account(), shell.catalogue(),
                                                                 shell.services().deployment);
        VehicleLookupService* service = m_lookupService.get();
        m_lookup = [service](std::string plate, std::string country) {
            return service->lookup(std::move(plate), std::move(country));
        };
    }
}

RapidTestPageController::~RapidTestPageController() = default;

bool RapidTestPageController::shown() const {
    return m_shell.isShown();
}

bool RapidTestPageController::stopped() const {
    return m_stopSignal && m_stopSignal->isFired();
}

void RapidTestPageController::logInfo(const char* message, Json data) {
    m_shell.account().logger().logger().i(message, std::move(data));
}

std::vector<VehicleConnection> RapidTestPageController::connections() const {
    const ShellState& state = m_shell.state();
    if (!state.testPage.profile) {
        return {};
    }
    return vehicleConnections(state.adapters, *state.testPage.profile, state.testPage.fields.vehicleIp);
}

void RapidTestPageController::loadProfile(RapidTestPageState& page,
                                          const std::vector<DiagnosticNetworkInterface>& adapters) {
    loadConnectionSettings(*page.profile, page.fields, page.tlsEnabled);
    selectConnection(adapters, page.profile, page.fields);
}

// ---- Vehicle selection ------------------------------------------------------------------------

void RapidTestPageController::resetSelection(RapidTestPageState& page) {
    page.cableGuide.reset();
    page.identifiedAdapter.reset();
    page.vehicleConfirmed = false;
    page.variant.reset();
    page.modelYear.reset();
    page.selectionNotice.reset();
    page.lookupRecord = Json::object();
    page.attemptDetails.reset();
    page.reuseTestId.reset();
    RapidTestPageFields& fields = page.fields;
    for (std::string* cleared : {&fields.vin, &fields.mileage, &fields.manufactureDate, &fields.grossCapacity,
                                 &fields.netCapacity, &fields.range}) {
        cleared->clear();
    }
}

void RapidTestPageController::chooseVehicle() {
    m_shell.scan().clear();
    emit readingReset();
    detach(m_shell.updates().setUnsavedTest(false));
    m_shell.change([this](ShellState& state) {
        state.testFailure.reset();
        state.reportResult.reset();
        RapidTestPageState& page = state.testPage;
        resetSelection(page);
        const auto matching = matchingProfiles(state.profiles, page.brand, page.model);
        page.profile.reset();
        if (!matching.empty()) {
            page.profile = matching.front();
            loadProfile(page, state.adapters);
        }
    });
    logInfo("Vehicle selection form updated", selectionLogData(m_shell.state().testPage));
}

void RapidTestPageController::chooseBrand(const std::string& brand) {
    const auto models = supportedModels(brand);
    if (models.empty()) {
        return;
    }
    m_shell.change([&](ShellState& state) {
        state.testPage.brand = brand;
        state.testPage.model = models.front();
    });
    chooseVehicle();
}

void RapidTestPageController::chooseModel(const std::string& model) {
    const auto models = supportedModels(m_shell.state().testPage.brand);
    if (std::find(models.begin(), models.end(), model) == models.end()) {
        return;
    }
    m_shell.change([&](ShellState& state) { state.testPage.model = model; });
    chooseVehicle();
}

void RapidTestPageController::chooseMarket(const std::string& market) {
    m_shell.change([&](ShellState& state) {
        state.market = market;
        if (state.area == shell_area::kLookup) {
            state.actionError.reset();
        }
    });
}

void RapidTestPageController::editRegistration(const std::string& text) {
    m_shell.change([&](ShellState& state) {
        state.testPage.fields.registration = text;
        if (state.actionError && state.area == shell_area::kLookup) {
            state.actionError.reset();
        }
    });
}

void RapidTestPageController::setManualMode(bool manual) {
    m_shell.change([manual](ShellState& state) {
        state.testPage.manualMode = manual;
        if (manual) {
            state.actionError.reset();
        }
    });
}

std::vector<int> RapidTestPageController::offeredYears() {
    const RapidTestPageState& page = m_shell.state().testPage;
    return fromCatalogue([&] { return m_shell.catalogue().years(page.brand, page.model); });
}

std::vector<VehicleVariant> RapidTestPageController::offeredVariants(std::optional<int> year) {
    const RapidTestPageState& page = m_shell.state().testPage;
    return fromCatalogue([&] { return m_shell.catalogue().variants(page.brand, page.model, year); });
}

void RapidTestPageController::showCatalogueFailure(const std::exception_ptr& failure) {
    const std::string text = errorText(failure);
    m_shell.change([&](ShellState& state) {
        state.area = shell_area::kPage;
        state.actionError = text;
    });
}

void RapidTestPageController::chooseModelYear(std::optional<int> year) {
    const auto variants = year ? offeredVariants(year) : std::vector<VehicleVariant>{};
    m_shell.change([&](ShellState& state) {
        RapidTestPageState& page = state.testPage;
        page.modelYear = year;
        page.variant.reset();
        fillCapacities(page.fields, {});
        if (variants.size() == 1) {
            page.variant = variants.front();
            fillCapacities(page.fields, capacityTexts(variants.front().attributes()));
        }
    });
}

void RapidTestPageController::chooseVariant(std::optional<VehicleVariant> variant) {
    logInfo("Battery variant selected", variantLogData(m_shell.state().testPage, variant));
    m_shell.change([&](ShellState& state) {
        RapidTestPageState& page = state.testPage;
        page.variant = variant;
        fillCapacities(page.fields, variant ? capacityTexts(variant->attributes()) : CapacityTexts{});
        if (vehicleDetailsReady(page)) {
            page.selectionNotice.reset();
        }
    });
}

void RapidTestPageController::confirmVehicle() {
    const RapidTestPageState& current = m_shell.state().testPage;
    if (!vehicleDetailsReady(current)) {
        return;
    }
    logInfo("Vehicle selection confirmed", variantLogData(current, current.variant));
    m_shell.change([](ShellState& state) { state.testPage.vehicleConfirmed = true; });
    m_shell.bringIntoView(shell_area::kTest);
}

void RapidTestPageController::changeVehicle() {
    m_shell.change([](ShellState& state) {
        RapidTestPageState& page = state.testPage;
        page.vehicleConfirmed = false;
        page.manualMode = false;
        state.testFailure.reset();
        state.actionError.reset();
        page.attemptDetails.reset();
        state.reportResult.reset();
        page.reuseTestId.reset();
    });
    m_shell.scan().clear();
    emit readingReset();
    m_shell.bringIntoView(shell_area::kPage);
}

void RapidTestPageController::newTest() {
    chooseVehicle();
    m_shell.change([](ShellState& state) {
        state.testPage.fields.registration.clear();
        state.testPage.manualMode = false;
        state.actionError.reset();
    });
    m_shell.bringIntoView(shell_area::kPage);
}

void RapidTestPageController::lookupPlate() {
    if (m_shell.state().busy || m_shell.scan().state().busy) {
        return;
    }
    detach(m_shell.action([this] { return lookupOperation(); }, shell_area::kLookup));
}

QCoro::Task<> RapidTestPageController::lookupOperation() {
    const QPointer<RapidTestPageController> self(this);
    const std::string typed = m_shell.state().testPage.fields.registration;
    auto looking = m_lookup(typed, m_shell.state().market);
    const Json record = co_await std::move(looking);
    if (!self || !shown()) {
        co_return;
    }
    const LookedUpVehicle vehicle = supportedVehicleOf(record);
    applyLookup(record, typed, vehicle.brand, vehicle.model);
    m_shell.message("Vehicle found. Check the vehicle summary before starting the test.");
    m_shell.bringIntoView(shell_area::kPage);
}

void RapidTestPageController::applyLookup(const Json& record, const std::string& typedPlate, const std::string& brand,
                                          const std::string& model) {
    m_shell.scan().clear();
    emit readingReset();
    const auto variant = m_shell.catalogue().match(record, brand, model);
    m_shell.change([&](ShellState& state) {
        RapidTestPageState& page = state.testPage;
        page.reuseTestId.reset();
        state.reportResult.reset();
        page.attemptDetails.reset();
        page.variant.reset();
        page.modelYear = VehicleCatalogue::modelYear(record);
        RapidTestPageFields& fields = page.fields;
        for (std::string* cleared : {&fields.vin, &fields.manufactureDate, &fields.mileage, &fields.grossCapacity,
                                     &fields.netCapacity, &fields.range}) {
            cleared->clear();
        }
        page.lookupRecord = record;
        page.vehicleConfirmed = true;
        page.manualMode = false;
        page.brand = brand;
        page.model = model;
        const auto matching = matchingProfiles(state.profiles, brand, model);
        if (!matching.empty()) {
            page.profile = matching.front();
            loadProfile(page, state.adapters);
        }
        const auto text = [&](const char* key) {
            const Json* value = optionalMember(record, key);
            return value ? jsonText(*value) : std::string();
        };
        fields.vin = text("vin");
        fields.registration = optionalMember(record, "license_plate") ? text("license_plate")
                                                                      : toUpperAscii(trimmed(typedPlate));
        fields.manufactureDate = text("manufacture_date");
        if (const Json* attributes = optionalMember(record, "attributes"); attributes && attributes->is_object()) {
            fillCapacities(fields, capacityTexts(*attributes));
        }
        page.variant = variant;
        if (vehicleDetailsReady(page)) {
            page.selectionNotice.reset();
        } else {
            page.vehicleConfirmed = false;
            page.manualMode = true;
            page.selectionNotice = "Select the model year and variant to complete this vehicle.";
        }
    });
}

// ---- Cable guide ------------------------------------------------------------------------------

void RapidTestPageController::startCableGuide() {
    detach(m_shell.action([this] { return startCableGuideOperation(); }, shell_area::kTest));
}

void RapidTestPageController::checkCableGuide() {
    detach(m_shell.action([this] { return checkCableGuideOperation(); }, shell_area::kTest));
}

QCoro::Task<> RapidTestPageController::startCableGuideOperation() {
    const QPointer<RapidTestPageController> self(this);
    auto listing = m_shell.services().inventory();
    auto adapters = co_await std::move(listing);
    if (!self || !shown()) {
        co_return;
    }
    m_shell.change([&](ShellState& state) {
        state.adapters = adapters;
        RapidTestPageState& page = state.testPage;
        page.cableGuide.emplace(adapters);
        page.reconnectStep = page.cableGuide->baseline().empty();
        page.cableNotice.reset();
        page.identifiedAdapter.reset();
    });
    m_shell.bringIntoView(shell_area::kTest);
}

QCoro::Task<> RapidTestPageController::checkCableGuideOperation() {
    const QPointer<RapidTestPageController> self(this);
    auto listing = m_shell.services().inventory();
    auto adapters = co_await std::move(listing);
    if (!self || !shown() || !m_shell.state().testPage.cableGuide) {
        co_return;
    }
    m_shell.change([&](ShellState& state) {
        state.adapters = adapters;
        RapidTestPageState& page = state.testPage;
        if (page.reconnectStep) {
            const auto identified = page.cableGuide->observeReconnected(adapters);
            if (identified) {
                page.identifiedAdapter = identified;
                page.cableGuide.reset();
                state.testFailure.reset();
                page.cableNotice = "Vehicle cable identified. Press Start test to check the vehicle connection.";
                selectConnection(state.adapters, page.profile, page.fields);
            } else {
                page.cableNotice =
                    "The wired connection is not available yet. Reconnect the cable, wait a few seconds and check again.";
            }
        } else if (page.cableGuide->observeDisconnected(adapters)) {
            page.reconnectStep = true;
            page.cableNotice.reset();
        } else {
            page.cableNotice =
                "We could not identify one cable change. Disconnect only the vehicle cable, then check again.";
        }
    });
    logInfo("Cable identification updated", cableLogData(m_shell.state().testPage));
}

void RapidTestPageController::closeCableGuide() {
    m_shell.change([](ShellState& state) {
        state.testPage.cableGuide.reset();
        state.testPage.cableNotice.reset();
    });
}

void RapidTestPageController::toggleHelp() {
    m_shell.change([](ShellState& state) { state.testPage.helpVisible = !state.testPage.helpVisible; });
}

// ---- Test attempt -----------------------------------------------------------------------------

void RapidTestPageController::read() {
    if (m_shell.state().busy || m_shell.scan().state().busy || m_shell.state().testPage.testInProgress) {
        return;
    }
    detach(m_shell.action([this] { return readOperation(); }, shell_area::kTest));
}

void RapidTestPageController::stopTest() {
    if (m_stopSignal) {
        m_stopSignal->fire();
    }
    m_shell.scan().cancel();
}

void RapidTestPageController::dispose() {
    if (m_stopSignal) {
        m_stopSignal->fire();
    }
}

QCoro::Task<> RapidTestPageController::readOperation() {
    const QPointer<RapidTestPageController> self(this);
    emit readingReset();
    m_shell.change([](ShellState& state) {
        state.testFailure.reset();
        RapidTestPageState& page = state.testPage;
        page.supportReference.reset();
        page.supportMessage.reset();
        page.attemptDetails.reset();
        page.cableGuide.reset();
        page.testInProgress = true;
        state.readingStarted = false;
        page.helpVisible = false;
    });
    m_stopSignal = CancelSignal();
    m_shell.bringIntoView(shell_area::kTest);

    auto attempt = diagnosticAttempt();
    auto attempting = settled(std::move(attempt));
    const auto outcome = co_await std::move(attempting);
    if (!self) {
        outcome.rethrowFailure();
        co_return;
    }
    m_stopSignal.reset();
    if (shown()) {
        m_shell.change([](ShellState& state) { state.testPage.testInProgress = false; });
        const ScanController& scan = m_shell.scan();
        const bool good = !m_shell.state().testFailure && !scan.state().error && !scan.state().cancelled &&
                          scan.hasBatteryValues();
        m_shell.bringIntoView(good ? shell_area::kReport : shell_area::kTest);
    }
    // The attempt's record is pending now; without a report nothing else would upload it soon.
    m_shell.retryUploads();
    outcome.rethrowFailure();
}

QCoro::Task<> RapidTestPageController::diagnosticAttempt() {
    const QPointer<RapidTestPageController> self(this);
    ScanController& scan = m_shell.scan();
    const RapidTestPageState& page = m_shell.state().testPage;
    auto beginning = scan.beginTest(attemptMetadata(page), page.profile, page.reuseTestId);
    co_await std::move(beginning);
    if (!self) {
        co_return;
    }
    const auto testId = [&scan] {
        const auto& journal = scan.journal();
        return journal ? std::optional<std::string>(journal->testId()) : std::nullopt;
    };
    const auto started = testId();
    m_shell.change([&](ShellState& state) { state.testPage.reuseTestId = started; });

    auto body = readVehicle();
    auto reading = settled(std::move(body));
    const auto outcome = co_await std::move(reading);
    if (!self) {
        outcome.rethrowFailure();
        co_return;
    }
    if (outcome.failure) {
        scan.recordFailure(outcome.failure);
    }
    auto finishing = scan.finishAttempt();
    co_await std::move(finishing);
    if (self && shown()) {
        const auto reference = testId();
        m_shell.change([&](ShellState& state) { state.testPage.supportReference = reference; });
    }
    outcome.rethrowFailure();
}

QCoro::Task<std::vector<DiagnosticNetworkInterface>> RapidTestPageController::listAdapters(const char* logPrefix) {
    const QPointer<RapidTestPageController> self(this);
    auto listing = m_shell.services().inventory();
    auto adapters = co_await std::move(listing);
    if (self) {
        m_shell.scan().log(logPrefix + dumpCompact(adaptersJson(adapters)));
    }
    co_return adapters;
}

QCoro::Task<> RapidTestPageController::readVehicle() {
    const QPointer<RapidTestPageController> self(this);
    if (stopped()) {
        m_shell.scan().cancel();
        co_return;
    }
    m_shell.change([](ShellState& state) { state.testPage.connectionCheckRunning = true; });
    auto checking = checkConnection();
    auto settling = settled(std::move(checking));
    const auto checked = co_await std::move(settling);
    if (!self) {
        co_return;
    }
    m_shell.change([](ShellState& state) { state.testPage.connectionCheckRunning = false; });
    if (checked.failure) {
        if (stopped()) {
            co_return; // a stop during the check ends the attempt quietly as stopped
        }
        checked.rethrowFailure();
    }
    if (!*checked.value || !shown() || stopped()) {
        co_return;
    }

    const ShellState& state = m_shell.state();
    const RapidTestPageState& page = state.testPage;
    checkAttemptSettings(page.profile, page.fields, state.adapters);
    const DiagnosticProfile profile = profileWithSettings(*page.profile, page.fields, page.tlsEnabled);
    VehicleDetails vehicle = attemptVehicle(page);
    const DoipConnectionOptions options = attemptConnectionOptions(page.fields, page.tlsEnabled);
    const int target = static_cast<int>(parseHexAddress(Json(page.fields.targetAddress)).value_or(0));
    const std::string vin = page.fields.vin;

    m_shell.change([](ShellState& changed) {
        changed.reportResult.reset();
        changed.readingStarted = true;
    });
    auto running = m_shell.scan().run(vin, options, profile, target);
    co_await std::move(running);
    if (!self || !shown()) {
        co_return;
    }
    auto takingOver = takeOverReading(std::move(vehicle));
    co_await std::move(takingOver);
}

QCoro::Task<> RapidTestPageController::takeOverReading(VehicleDetails vehicle) {
    const ScanController& scan = m_shell.scan();
    const ScanControllerState& result = scan.state();
    const std::string decoded = decodedVin(result);
    const bool validVin = isValidVin(decoded);
    m_shell.change([&](ShellState& state) {
        state.testPage.attemptDetails = vehicle;
        if (result.error) {
            state.testFailure = testFailureMessage(*result.error, state.readingStarted, result.connectionEstablished);
        }
        if (validVin) {
            state.testPage.fields.vin = decoded;
        }
    });
    if (result.error || result.cancelled || !scan.hasBatteryValues()) {
        m_shell.bringIntoView(shell_area::kTest);
        co_return;
    }
    const auto candidates = connections();
    const std::string source = m_shell.state().testPage.fields.sourceIp;
    const auto used = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const VehicleConnection& candidate) { return candidate.address == source; });
    if (used != candidates.end() && validVin) {
        const std::string adapter = used->adapter.stableId();
        m_shell.change([&](ShellState& state) { state.lastAdapter = adapter; });
        PreferenceStore::program().setText(kLastVehicleAdapterPreference, adapter);
    }
    m_shell.bringIntoView(shell_area::kReport);
}

QCoro::Task<bool> RapidTestPageController::checkConnection() {
    const QPointer<RapidTestPageController> self(this);
    auto listing = listAdapters("Adapter inventory: ");
    auto adapters = co_await std::move(listing);
    if (!self || !shown()) {
        co_return false;
    }
    m_shell.change([&](ShellState& state) {
        state.adapters = adapters;
        selectConnection(state.adapters, state.testPage.profile, state.testPage.fields);
    });
    if (stopped()) {
        m_shell.scan().cancel();
        co_return false;
    }
    if (!m_shell.state().testPage.profile) {
        throw StateError("Select or import a diagnostic profile.");
    }
    if (connections().empty()) {
        const auto& listed = m_shell.state().adapters;
        if (std::any_of(listed.begin(), listed.end(),
                        [](const auto& adapter) { return adapter.kind == DiagnosticAdapterKind::unknown; })) {
            throw NetworkInventoryException("Adapter type information is incomplete");
        }
        if (std::any_of(listed.begin(), listed.end(), [](const auto& adapter) {
                return adapter.kind == DiagnosticAdapterKind::wired && adapter.isConnected();
            })) {
            auto preparing = prepareVehicleNetwork();
            const bool prepared = co_await std::move(preparing);
            if (!self || !prepared) {
                co_return false;
            }
        }
    }

    const RapidTestPageState& page = m_shell.state().testPage;
    const ConnectionResolver& given = m_shell.services().testPage.resolve;
    const ConnectionResolver resolve = given ? given : ConnectionResolver(resolveConnection);
    auto resolving = resolve(*m_stopSignal, connections(), page.fields.vin, page.identifiedAdapter,
                             m_shell.scan().logSink(), m_shell.state().lastAdapter, *page.profile);
    const VehicleConnectionResolution resolution = co_await std::move(resolving);
    if (!self || !shown() || stopped()) {
        co_return false;
    }
    m_shell.change([&](ShellState& state) {
        RapidTestPageFields& fields = state.testPage.fields;
        fields.sourceIp = resolution.connection.address;
        if (resolution.vehicle) {
            fields.vehicleIp = resolution.vehicle->ip;
            fields.protocolVersion = std::to_string(resolution.vehicle->protocolVersion);
            if (trimmed(fields.vin).empty() && isValidVin(resolution.vehicle->vin)) {
                fields.vin = toUpperAscii(resolution.vehicle->vin);
            }
        }
    });
    if (resolution.vehicle) {
        m_shell.scan().log("Selected vehicle identification: " + dumpCompact(resolution.vehicle->toJson()));
    }
    if (!isIPv4Field(m_shell.state().testPage.fields.vehicleIp)) {
        auto finding = findVehicle();
        const bool found = co_await std::move(finding);
        co_return found;
    }
    co_return true;
}

QCoro::Task<bool> RapidTestPageController::prepareVehicleNetwork() {
    const QPointer<RapidTestPageController> self(this);
    const RapidTestPageState& page = m_shell.state().testPage;
    const VehicleNetworkPlan plan = VehicleNetworkPlan::forProfile(*page.profile, m_shell.state().adapters,
                                                                   page.identifiedAdapter);
    bool approved = false;
    if (m_dialogs) {
        auto asking = m_dialogs->approveNetworkPreparation(networkConsentText(plan, page.brand, page.model),
                                                           *m_stopSignal);
        approved = co_await std::move(asking);
    }
    if (!self) {
        co_return false;
    }
    if (!approved || !shown() || stopped()) {
        m_shell.scan().cancel();
        co_return false;
    }

    m_shell.change([](ShellState& state) { state.testPage.networkPreparationRunning = true; });
    const auto endPreparation = [this] {
        m_shell.change([](ShellState& state) { state.testPage.networkPreparationRunning = false; });
    };
    try {
        m_shell.scan().log("Preparing vehicle network: " + dumpCompact(plan.toJson()));
        auto preparing = m_preparation->prepare(plan);
        co_await std::move(preparing);
        if (!self) {
            co_return false;
        }
        auto listing = listAdapters("Adapter inventory after preparation: ");
        auto adapters = co_await std::move(listing);
        if (!self) {
            co_return false;
        }
        if (!shown() || stopped()) {
            endPreparation();
            co_return false;
        }
        m_shell.change([&](ShellState& state) {
            state.adapters = adapters;
            selectConnection(state.adapters, state.testPage.profile, state.testPage.fields);
        });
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
        m_shell.change([&](ShellState& state) { state.testPage.identifiedAdapter = planAdapter; });
        endPreparation();
        co_return true;
    } catch (...) {
        if (self) {
            endPreparation();
        }
        throw;
    }
}

QCoro::Task<bool> RapidTestPageController::findVehicle() {
    const QPointer<RapidTestPageController> self(this);
    ScanController& scan = m_shell.scan();
    const ShellState& state = m_shell.state();
    const RapidTestPageFields& fields = state.testPage.fields;
    const auto targets = discoveryTargets(state.adapters, fields.sourceIp);
    const int port = discoveryPort(*state.testPage.profile);
    const auto protocolVersion = parseDecimalInteger(trimmed(fields.protocolVersion));
    if (!protocolVersion) {
        throw FormatError("The DoIP protocol version must be a whole number.");
    }
    auto discovering = scan.discover(targets, trimmed(fields.sourceIp), port, static_cast<int>(*protocolVersion));
    auto settling = settled(std::move(discovering));
    const auto discovered = co_await std::move(settling);
    if (!self || !shown() || scan.state().cancelled) {
        co_return false;
    }
    discovered.rethrowFailure();
    const std::vector<DoipVehicle>& replies = *discovered.value;
    if (replies.empty()) {
        throw StateError("No vehicle identification reply.");
    }
    const std::string wanted = toUpperAscii(trimmed(m_shell.state().testPage.fields.vin));
    std::optional<std::size_t> choice = automaticReplyChoice(replies, wanted);
    if (!choice && m_dialogs) {
        std::vector<std::string> vins;
        for (const auto& reply : replies) {
            vins.push_back(reply.vin);
        }
        auto asking = m_dialogs->chooseConnectedVehicle(std::move(vins), *m_stopSignal);
        choice = co_await std::move(asking);
    }
    if (!self || !choice || *choice >= replies.size() || !shown()) {
        co_return false;
    }
    const DoipVehicle& reply = replies[*choice];
    checkChosenVin(wanted, reply.vin);
    m_shell.change([&](ShellState& changed) {
        RapidTestPageFields& target = changed.testPage.fields;
        target.vehicleIp = reply.ip;
        target.protocolVersion = std::to_string(reply.protocolVersion);
        if (target.vin.empty() && isValidVin(reply.vin)) {
            target.vin = reply.vin;
        }
    });
    co_return true;
}

} // namespace kelvara
