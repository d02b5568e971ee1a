#pragma once

#include "app/rapid_test_page_state.h"

// moc cannot parse the standard concepts header that these pull in.
#ifndef Q_MOC_RUN
#include "session/battery_test_attempt.h"
#endif
#include "app/rapid_test_page_services.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

class ShellController;
class VehicleLookupService;

/// The preference under which the adapter that last reached a vehicle is remembered.
inline constexpr const char* kLastVehicleAdapterPreference = "last_vehicle_adapter";
/// The message when that preference cannot be saved; the reason follows it.
inline constexpr const char* kAdapterNotRemembered = "The reading is complete, but its adapter could not be saved "
                                                     "as the default for the next test: ";

/// The test page's logic: the vehicle selection and the cable guide, and the test attempt, which
/// it starts from the window's state and follows into it. Works on the main window's state
/// through its ShellController and runs its operations through the window's action runner; owned
/// by that controller.
class RapidTestPageController final : public QObject {
    Q_OBJECT
public:
    explicit RapidTestPageController(ShellController& shell);
    ~RapidTestPageController() override;
    Q_DISABLE_COPY_MOVE(RapidTestPageController)

    /// The page that asks the user; without one every question is answered no.
    void setDialogs(BatteryTestAttemptHost* dialogs) { m_attempt.setHost(dialogs); }
    /// The test id of the current or last attempt, until the reading is cleared.
    const std::optional<std::string>& testId() const { return m_attempt.state().testId; }
    /// The registration lookup's provider name, which its failure texts begin with.
    const std::string& lookupProviderName() const { return m_lookupProviderName; }

    // Vehicle selection.
    void chooseVehicle();
    void chooseBrand(const std::string& brand);
    void chooseModel(const std::string& model);
    void chooseMarket(const std::string& market);
    void editRegistration(const std::string& text);
    void setManualMode(bool manual);
    void chooseModelYear(std::optional<int> year);
    void chooseVariant(std::optional<VehicleVariant> variant);
    void confirmVehicle();
    void changeVehicle();
    void newTest();
    void lookupPlate();
    /// The catalogue's model years and variants for the current choice; empty when the catalogue
    /// cannot give them (the failure is shown at the top of the page).
    std::vector<int> offeredYears();
    std::vector<VehicleVariant> offeredVariants(std::optional<int> year);

    // Test status panel.
    void read();
    void stopTest();
    void startCableGuide();
    void checkCableGuide();
    void closeCableGuide();
    void toggleHelp();

    /// Fires the stop signal of a running attempt; the window is going away.
    void dispose();

signals:
    /// A new vehicle choice or a new reading: the report of the last reading no longer applies.
    void readingReset();

private:
    [[nodiscard]] QCoro::Task<> lookupOperation();
    void applyLookup(const Json& record, const std::string& typedPlate, const std::string& brand,
                     const std::string& model);
    [[nodiscard]] QCoro::Task<> startCableGuideOperation();
    [[nodiscard]] QCoro::Task<> checkCableGuideOperation();

    [[nodiscard]] QCoro::Task<> readOperation();
    BatteryTestSetup attemptSetup() const;
    /// Copies the attempt's state into the window's; the vehicle is taken when the readout
    /// begins and the reading when it has ended.
    void followAttempt();
    void takeOverReading();
    /// Saves the adapter that reached the vehicle as the next test's preselection, off the window's
    /// thread. It is only a preselection: a setting that cannot be written is a warning and a
    /// message, and the reading stays complete.
    void rememberAdapter(const std::string& adapter);
    /// The save of `rememberAdapter`; a controller gone by its end hears nothing of it.
    [[nodiscard]] static QCoro::Task<> saveAdapter(QPointer<RapidTestPageController> self, std::string adapter);
    void reportAdapterNotRemembered(const std::exception& failure);

    /// What `read` gives; empty, with the failure shown at the top of the page, when the catalogue
    /// cannot give it.
    template <typename Read>
    auto fromCatalogue(Read read) -> decltype(read()) {
        try {
            return read();
        } catch (...) {
            showCatalogueFailure(std::current_exception());
            return {};
        }
    }
    void showCatalogueFailure(const std::exception_ptr& failure);
    bool shown() const;
    void logInfo(const char* message, Json data);
    void resetSelection(RapidTestPageState& page);
    void loadProfile(RapidTestPageState& page, const std::vector<DiagnosticNetworkInterface>& adapters);

    ShellController& m_shell;
    VehicleLookup m_lookup;
    std::unique_ptr<VehicleLookupService> m_lookupService;
    std::string m_lookupProviderName;
    std::unique_ptr<WindowsVehicleNetworkPreparation> m_preparation;
    BatteryTestAttempt m_attempt;
    BatteryTestStatus m_followedStatus{BatteryTestStatus::idle};
    std::optional<VehicleDetails> m_attemptVehicle;
};

} // namespace kelvara
