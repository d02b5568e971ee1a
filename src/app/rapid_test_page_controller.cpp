/*
 * Drives the test page: it keeps the vehicle choice in the shell's state, looks a registration up,
 * walks the user through finding the vehicle cable by unplugging and replugging it, and runs a
 * battery test attempt. Every state edit goes through `m_shell.change` with a lambda over
 * `ShellState`. Longer work runs as coroutines started through `m_shell.action` and detached. The
 * attempt is given `followAttempt` as its callback, which mirrors its status, fields and adapters
 * into the page; once the readout has ended, `takeOverReading` moves the outcome in and picks the
 * report or test area. Each coroutine holds a `QPointer` to the controller and checks it, and
 * whether the shell is shown, after its await and before it touches state.
 */
#include "app/rapid_test_page_controller.h"

#include "app/customer_presentation.h"
#include "app/shell_controller.h"
#include "app/attempt_settings.h"
#include "app/vehicle_selection.h"
#include "cloud/auth_session_service.h"
#include "cloud/vehicle_lookup_service.h"
#include "cloud/vehicle_lookup_settings.h"
#include "core/async.h"
#include "core/preference_store.h"
#include "core/text.h"
#include "journal/logger_service.h"
#include "platform/update/software_updates.h"
#include "session/scan_controller.h"

#include <QCoreApplication>

#include <algorithm>

namespace kelvara {
namespace {

// Metadata handed to the attempt with its setup: the chosen brand and model, plus the VIN and
// registration as they stand in the fields.
Json attemptMetadata(const RapidTestPageState& page) {
    return Json{{"brand", page.brand},
                {"model", page.model},
                {"vin", page.fields.vin},
                {"license_plate", page.fields.registration}};
}

// Log payload for a selection change; `profile_id` is null when no connection profile matched the
// brand and model.
Json selectionLogData(const RapidTestPageState& page) {
    return Json{{"brand", page.brand},
                {"model", page.model},
                {"profile_id", page.profile ? Json(page.profile->id()) : Json(nullptr)},
                {"setup_ready", setupReady(page)}};
}

// Takes the variant separately, so a caller can log a new variant before it is stored; a cleared
// variant logs as null.
Json variantLogData(const RapidTestPageState& page, const std::optional<VehicleVariant>& variant) {
    return Json{
        {"brand", page.brand}, {"model", page.model}, {"variant", variant ? Json(variant->display()) : Json(nullptr)}};
}

// Log payload for a cable guide step: the adapter found so far, or null, and whether the guide is
// waiting for a reconnect.
Json cableLogData(const RapidTestPageState& page) {
    return Json{{"identified_adapter", page.identifiedAdapter ? Json(*page.identifiedAdapter) : Json(nullptr)},
                {"reconnect_step", page.reconnectStep}};
}

// Copies only the three capacity texts. Passing `{}`, as `chooseModelYear` does, writes the
// default texts before any variant is known.
void fillCapacities(RapidTestPageFields& fields, const CapacityTexts& texts) {
    fields.grossCapacity = texts.gross;
    fields.netCapacity = texts.net;
    fields.range = texts.range;
}

// An empty string when the deployment has no provider key or its value is not a string.
std::string providerNameOf(const DeploymentSettings& deployment) {
    const Json* name = deployment.find(VehicleLookupSettings::kVehicleDataProvider);
    return name && name->is_string() ? name->get<std::string>() : std::string();
}

/// The program's elevated start, or the test's stand-in for the process it runs.
std::unique_ptr<WindowsVehicleNetworkPreparation> networkPreparationFor(const RapidTestPageServices& services) {
    // Without an injected process runner, the default preparation is built. With one, an empty
    // host executable falls back to the running application's own path.
    if (!services.runProcess) {
        return std::make_unique<WindowsVehicleNetworkPreparation>();
    }
    const std::string host = services.hostExecutable.empty() ? QCoreApplication::applicationFilePath().toStdString()
                                                             : services.hostExecutable;
    return std::make_unique<WindowsVehicleNetworkPreparation>(services.runProcess, host);
}

} // namespace

// Order matters: `m_attempt` gets a reference to `*m_preparation`, so `m_preparation` must stay
// declared before `m_attempt` to be built first.
RapidTestPageController::RapidTestPageController(ShellController& shell)
    : QObject(nullptr), m_shell(shell), m_lookup(shell.services().testPage.lookup),
      m_lookupProviderName(providerNameOf(shell.services().deployment)),
      m_preparation(networkPreparationFor(shell.services().testPage)),
      m_attempt(shell.scan(), shell.services().inventory, *m_preparation, shell.services().testPage.resolve,
                [this] { followAttempt(); }) {
    // With no injected lookup, a `VehicleLookupService` owned by this controller backs it. The
    // lambda captures its raw pointer, which stays valid as long as `m_lookupService`, and so the
    // controller, lives.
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

void RapidTestPageController::logInfo(const char* message, Json data) {
    m_shell.account().logger().logger().i(message, std::move(data));
}

// Requires `page.profile` to be set, since it is dereferenced unchecked. Loads the profile's
// connection settings and TLS flag into the fields, then picks a connection among the given
// adapters.
void RapidTestPageController::loadProfile(RapidTestPageState& page,
                                          const std::vector<DiagnosticNetworkInterface>& adapters) {
    loadConnectionSettings(*page.profile, page.fields, page.tlsEnabled);
    selectConnection(adapters, page.profile, page.fields);
}

// ---- Vehicle selection ------------------------------------------------------------------------

void RapidTestPageController::resetSelection(RapidTestPageState& page) {
    // Clears everything that depends on the exact vehicle and its test. Brand, model,
    // registration, profile and manual mode are left for the caller. The lookup record becomes an
    // empty object rather than null.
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

// Runs after a brand or model change and from `newTest`. It drops the reading and the unsaved-test
// mark. Then, in one state change, it clears failure and report, resets the selection, and selects
// the first profile that matches the new brand and model. With no match the profile stays empty,
// so `loadProfile` is never reached without one.
void RapidTestPageController::chooseVehicle() {
    m_attempt.clearReading();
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
    // Logged after the change, so the payload shows the profile that was picked.
    logInfo("Vehicle selection form updated", selectionLogData(m_shell.state().testPage));
}

void RapidTestPageController::chooseBrand(const std::string& brand) {
    // A brand with no supported models is ignored. Otherwise the model defaults to the first
    // supported one, and `chooseVehicle` resets what depended on the old choice.
    const auto models = supportedModels(brand);
    if (models.empty() || brand == m_shell.state().testPage.brand) {
        return; // the brand already chosen keeps its model, year and variant
    }
    m_shell.change([&](ShellState& state) {
        state.testPage.brand = brand;
        state.testPage.model = models.front();
    });
    chooseVehicle();
}

void RapidTestPageController::chooseModel(const std::string& model) {
    // A model outside the current brand's list is ignored, as is the one already chosen.
    const auto models = supportedModels(m_shell.state().testPage.brand);
    if (std::find(models.begin(), models.end(), model) == models.end() || model == m_shell.state().testPage.model) {
        return; // the model already chosen keeps its year and variant
    }
    m_shell.change([&](ShellState& state) { state.testPage.model = model; });
    chooseVehicle();
}

void RapidTestPageController::chooseMarket(const std::string& market) {
    m_shell.change([&](ShellState& state) {
        state.market = market;
        // Only an error shown in the lookup area is cleared, because the market is an input of the
        // lookup.
        if (state.area == shell_area::kLookup) {
            state.actionError.reset();
        }
    });
}

void RapidTestPageController::editRegistration(const std::string& text) {
    m_shell.change([&](ShellState& state) {
        state.testPage.fields.registration = text;
        // Editing the plate clears a lookup-area error but keeps errors shown elsewhere.
        if (state.actionError && state.area == shell_area::kLookup) {
            state.actionError.reset();
        }
    });
}

void RapidTestPageController::setManualMode(bool manual) {
    // Entering manual mode clears any action error; leaving it keeps one.
    m_shell.change([manual](ShellState& state) {
        state.testPage.manualMode = manual;
        if (manual) {
            state.actionError.reset();
        }
    });
}

std::vector<int> RapidTestPageController::offeredYears() {
    const RapidTestPageState& page = m_shell.state().testPage;
    // Any exception from the catalogue is caught by `fromCatalogue`, which shows the failure and
    // returns an empty list.
    return fromCatalogue([&] { return m_shell.catalogue().years(page.brand, page.model); });
}

std::vector<VehicleVariant> RapidTestPageController::offeredVariants(std::optional<int> year) {
    const RapidTestPageState& page = m_shell.state().testPage;
    return fromCatalogue([&] { return m_shell.catalogue().variants(page.brand, page.model, year); });
}

// A catalogue failure moves the shell to the page area and shows the error there.
void RapidTestPageController::showCatalogueFailure(const std::exception_ptr& failure) {
    ErrorRecord record = errorRecord(failure);
    m_shell.change([&](ShellState& state) {
        state.area = shell_area::kPage;
        state.actionError = std::move(record);
    });
}

void RapidTestPageController::chooseModelYear(std::optional<int> year) {
    if (year == m_shell.state().testPage.modelYear) {
        return; // the year already chosen keeps its variant
    }
    // Variants are fetched before the state change; no year means no variants. For example, a year
    // with exactly one variant selects it and fills its capacities. With two or more, the variant
    // stays unset and the capacities stay at their defaults until the user picks one.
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
    if (variant == m_shell.state().testPage.variant) {
        return; // the variant already chosen keeps its capacities
    }
    // Logged before the change, with the incoming variant.
    logInfo("Battery variant selected", variantLogData(m_shell.state().testPage, variant));
    m_shell.change([&](ShellState& state) {
        RapidTestPageState& page = state.testPage;
        page.variant = variant;
        fillCapacities(page.fields, variant ? capacityTexts(variant->attributes()) : CapacityTexts{});
        // A notice left by an incomplete lookup goes away once year and variant complete the
        // details.
        if (vehicleDetailsReady(page)) {
            page.selectionNotice.reset();
        }
    });
}

void RapidTestPageController::confirmVehicle() {
    const RapidTestPageState& current = m_shell.state().testPage;
    // Confirmation is refused until `vehicleDetailsReady` holds; confirming then jumps to the test
    // area.
    if (!vehicleDetailsReady(current)) {
        return;
    }
    logInfo("Vehicle selection confirmed", variantLogData(current, current.variant));
    m_shell.change([](ShellState& state) { state.testPage.vehicleConfirmed = true; });
    m_shell.bringIntoView(shell_area::kTest);
}

// Returns to editing while keeping brand, model, year, variant and fields. It drops only the
// confirmation, manual mode, the failures and the last attempt's outputs. `reuseTestId` is
// cleared, so the next setup carries no test id to reuse.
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
    m_attempt.clearReading();
    emit readingReset();
    m_shell.bringIntoView(shell_area::kPage);
}

void RapidTestPageController::newTest() {
    // `chooseVehicle` keeps the registration and manual mode, so they are cleared here afterwards
    // for a fresh start.
    chooseVehicle();
    m_shell.change([](ShellState& state) {
        state.testPage.fields.registration.clear();
        state.testPage.manualMode = false;
        state.actionError.reset();
    });
    m_shell.bringIntoView(shell_area::kPage);
}

void RapidTestPageController::lookupPlate() {
    // Ignored while the shell or the scan is busy, so only one lookup or test runs at a time.
    if (m_shell.state().busy || m_shell.scan().state().busy) {
        return;
    }
    detach(m_shell.action([this] { return lookupOperation(); }, shell_area::kLookup));
}

QCoro::Task<> RapidTestPageController::lookupOperation() {
    const QPointer<RapidTestPageController> self(this);
    // The plate is copied before the await, so `applyLookup` falls back to what was typed when the
    // lookup began.
    const std::string typed = m_shell.state().testPage.fields.registration;
    auto looking = m_lookup(typed, m_shell.state().market);
    const Json record = co_await std::move(looking);
    // The controller may be destroyed or the window hidden during the lookup; either ends the
    // operation without touching state.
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
    // The reading is cleared and the variant matched against the catalogue before the state
    // change.
    m_attempt.clearReading();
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
        // Confirmed up front, then revoked below if the record cannot complete year and variant.
        page.vehicleConfirmed = true;
        page.manualMode = false;
        page.brand = brand;
        page.model = model;
        // The profile is replaced only when one matches; otherwise the current one is kept.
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
        // Uses the record's `license_plate` when present. Otherwise it uses the typed plate,
        // trimmed and upper-cased, so " ab12cd " becomes "AB12CD".
        fields.registration = optionalMember(record, "license_plate") ? text("license_plate")
                                                                      : toUpperAscii(trimmed(typedPlate));
        fields.manufactureDate = text("manufacture_date");
        // Capacities come only from an `attributes` object; otherwise they stay cleared from
        // above.
        if (const Json* attributes = optionalMember(record, "attributes"); attributes && attributes->is_object()) {
            fillCapacities(fields, capacityTexts(*attributes));
        }
        page.variant = variant;
        // An incomplete match drops the page into manual mode, unconfirmed, with a notice asking
        // for the year and variant.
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
    // Both guide steps run as shell actions in the test area.
    detach(m_shell.action([this] { return startCableGuideOperation(); }, shell_area::kTest));
}

void RapidTestPageController::checkCableGuide() {
    detach(m_shell.action([this] { return checkCableGuideOperation(); }, shell_area::kTest));
}

QCoro::Task<> RapidTestPageController::startCableGuideOperation() {
    const QPointer<RapidTestPageController> self(this);
    // The current adapter list becomes the guide's baseline, and the shell's adapter list is
    // refreshed with it.
    auto listing = m_shell.services().inventory();
    auto adapters = co_await std::move(listing);
    if (!self || !shown()) {
        co_return;
    }
    m_shell.change([&](ShellState& state) {
        state.adapters = adapters;
        RapidTestPageState& page = state.testPage;
        page.cableGuide.emplace(adapters);
        // With no adapters in the baseline there is nothing to unplug, so the guide starts
        // directly at the reconnect step.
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
    // Also ends if the guide was closed while the listing ran, since the steps below dereference
    // it.
    if (!self || !shown() || !m_shell.state().testPage.cableGuide) {
        co_return;
    }
    m_shell.change([&](ShellState& state) {
        state.adapters = adapters;
        RapidTestPageState& page = state.testPage;
        // There are two steps. First the guide must see the cable disconnected against its
        // baseline, then reconnected. A reconnect that identifies one adapter closes the guide,
        // clears the failure and reselects the connection from the fresh list.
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
    // Logged after every check, whatever its outcome.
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
    // Also refused while an attempt is in progress, so a second click cannot start another.
    if (m_shell.state().busy || m_shell.scan().state().busy || m_shell.state().testPage.testInProgress) {
        return;
    }
    detach(m_shell.action([this] { return readOperation(); }, shell_area::kTest));
}

void RapidTestPageController::stopTest() {
    m_attempt.stop();
    m_shell.scan().cancel();
}

void RapidTestPageController::dispose() {
    m_attempt.dismiss();
}

// Snapshot of page and shell state for the attempt. The page fields are passed as their
// `VehicleConnectionFields` base only.
BatteryTestSetup RapidTestPageController::attemptSetup() const {
    const ShellState& state = m_shell.state();
    const RapidTestPageState& page = state.testPage;
    return BatteryTestSetup{.metadata = attemptMetadata(page),
                            .profile = page.profile,
                            .reuseTestId = page.reuseTestId,
                            .brand = page.brand,
                            .model = page.model,
                            .fields = static_cast<const VehicleConnectionFields&>(page.fields),
                            .tlsEnabled = page.tlsEnabled,
                            .adapters = state.adapters,
                            .identifiedAdapter = page.identifiedAdapter,
                            .lastAdapter = state.lastAdapter};
}

QCoro::Task<> RapidTestPageController::readOperation() {
    const QPointer<RapidTestPageController> self(this);
    emit readingReset();
    // Clears the previous attempt's outputs and marks the test as running before the attempt
    // starts.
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
    m_shell.bringIntoView(shell_area::kTest);
    // Cleared here and captured again in `followAttempt` once reading begins.
    m_attemptVehicle.reset();

    auto attempt = m_attempt.run(attemptSetup());
    // `settled` holds a failure as a value so the follow-up below still runs; `rethrowFailure`
    // passes it on at the end.
    auto attempting = settled(std::move(attempt));
    const auto outcome = co_await std::move(attempting);
    // With the controller gone, only the failure is passed on.
    if (!self) {
        outcome.rethrowFailure();
        co_return;
    }
    if (shown()) {
        const auto reference = m_attempt.state().testId;
        m_shell.change([&](ShellState& state) {
            state.testPage.supportReference = reference;
            state.testPage.testInProgress = false;
        });
        const ScanController& scan = m_shell.scan();
        // Goes to the report area only with no failure, scan error or cancel, and with battery
        // values read; otherwise it stays on the test area.
        const bool good = !m_shell.state().testFailure && !scan.state().error && !scan.state().cancelled &&
                          scan.hasBatteryValues();
        m_shell.bringIntoView(good ? shell_area::kReport : shell_area::kTest);
    }
    // The attempt's record is pending now; without a report nothing else would upload it soon.
    m_shell.retryUploads();
    outcome.rethrowFailure();
}

void RapidTestPageController::followAttempt() {
    const BatteryTestAttemptState& attempt = m_attempt.state();
    const BatteryTestStatus status = attempt.status;
    // `entered` is true only on the first callback with a new status. This makes the reading start
    // and the takeover happen once per status change, however often the attempt reports.
    const bool entered = status != m_followedStatus;
    m_followedStatus = status;
    const bool readingBegins = entered && status == BatteryTestStatus::reading;
    m_shell.change([&](ShellState& state) {
        RapidTestPageState& page = state.testPage;
        state.adapters = attempt.adapters;
        // Overwrites only the connection part of the page fields; VIN, mileage and the capacities
        // stay.
        static_cast<VehicleConnectionFields&>(page.fields) = attempt.fields;
        page.identifiedAdapter = attempt.identifiedAdapter;
        // A test id is kept once assigned; a later state without one does not clear it.
        if (attempt.testId) {
            page.reuseTestId = attempt.testId;
        }
        // The connection check counts as running while the network is prepared as well.
        page.connectionCheckRunning = status == BatteryTestStatus::checkingConnection ||
                                      status == BatteryTestStatus::preparingNetwork;
        page.networkPreparationRunning = status == BatteryTestStatus::preparingNetwork;
        if (readingBegins) {
            state.reportResult.reset();
            state.readingStarted = true;
        }
    });
    if (readingBegins) {
        // Captured after the change, from the page as it stands when reading begins.
        m_attemptVehicle = attemptVehicle(m_shell.state().testPage);
    }
    if (entered && status == BatteryTestStatus::readoutEnded) {
        takeOverReading();
    }
}

void RapidTestPageController::takeOverReading() {
    const ScanController& scan = m_shell.scan();
    const ScanControllerState& result = scan.state();
    // Hands the captured vehicle to the page. A scan error becomes a failure message that depends
    // on whether reading had started and whether a connection was made.
    m_shell.change([&](ShellState& state) {
        state.testPage.attemptDetails = m_attemptVehicle;
        if (result.error) {
            state.testFailure = testFailureMessage(*result.error, state.readingStarted, result.connectionEstablished);
        }
    });
    // The adapter is remembered only after a reading with battery values and no error or cancel.
    if (result.error || result.cancelled || !scan.hasBatteryValues()) {
        m_shell.bringIntoView(shell_area::kTest);
        return;
    }
    if (const auto& adapter = m_attempt.state().vehicleAdapter) {
        m_shell.change([&](ShellState& state) { state.lastAdapter = *adapter; });
        rememberAdapter(*adapter);
    }
    m_shell.bringIntoView(shell_area::kReport);
}

void RapidTestPageController::rememberAdapter(const std::string& adapter) {
    detach(saveAdapter(this, adapter));
}

// Static, with a `QPointer`, so a controller destroyed during the save is never touched. A
// successful save ends silently.
QCoro::Task<> RapidTestPageController::saveAdapter(QPointer<RapidTestPageController> self, std::string adapter) {
    auto saving = PreferenceStore::program().setTextInBackground(kLastVehicleAdapterPreference, std::move(adapter));
    auto ending = settled(std::move(saving));
    const Settled<void> saved = co_await std::move(ending);
    if (saved || !self) {
        co_return;
    }
    // The failure is rethrown only to reach its `std::exception`; failures of other types
    // propagate out of the detached coroutine.
    try {
        saved.rethrowFailure();
    } catch (const std::exception& failure) {
        self->reportAdapterNotRemembered(failure);
    }
}

void RapidTestPageController::reportAdapterNotRemembered(const std::exception& failure) {
    m_shell.account().logger().logger().w(
        "The vehicle adapter could not be remembered",
        Json{{"preference", kLastVehicleAdapterPreference}, {"reason", failure.what()}});
    // The message is the fixed text followed by the failure's reason.
    m_shell.message(QString::fromStdString(std::string(kAdapterNotRemembered) + failure.what()));
}

} // namespace kelvara
