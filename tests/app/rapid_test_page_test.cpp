#include "app/rapid_test_page_fixture.h"
#include "app/window_steps.h"

#include "journal/diagnostic_journal.h"
#include "session/profile_repository.h"
#include "session/scan_controller.h"
#include "kit/failure_text.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>
#include <QSettings>
#include <QSize>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kStoppedText =
    "The test was stopped. Your vehicle selection is saved. Start another test when you are ready.";
constexpr const char* kConnectionCheckText = "The vehicle did not respond to the connection check. Check the vehicle "
                                             "cable and turn on the ignition, then try again.";

Json renaultTestProfile() {
    Json profile = volvoTestProfile();
    profile["id"] = "renault_test";
    profile["brand"] = "Renault";
    profile["models"] = Json::array({"megane etech"});
    return profile;
}

DoipVehicle reply(const std::string& ip, const std::string& vin) {
    DoipVehicle vehicle;
    vehicle.ip = ip;
    vehicle.port = 13400;
    vehicle.vin = vin;
    vehicle.logicalAddress = 0x1001;
    vehicle.protocolVersion = 2;
    return vehicle;
}

QCoro::Task<std::vector<DoipVehicle>> answer(std::vector<DoipVehicle> replies) {
    co_return replies;
}

class RapidTestPageTest : public RapidTestPageFixture {
protected:
    bool failed() { return part<QWidget>("testFailedBox")->isVisible(); }
    std::string panelTitle() {
        if (!failed()) {
            return text("testStatusTitle").toStdString();
        }
        return part<QWidget>("testFailedBox")->accessibleName().toStdString();
    }
    std::string failureText() {
        return part<QWidget>("testFailedBox")->findChild<QLabel*>("feedbackMessage")->text().toStdString();
    }
    void setVin(const std::string& vin) {
        controller().change([&](ShellState& state) { state.testPage.fields.vin = vin; });
    }
    /// Opens the window over an adapter without a usable address and starts a test, which asks
    /// for the network preparation.
    QWidget* startUntilConsent() {
        m_listings = {{wiredAdapter("eth1", "10.1.2.3")}};
        open();
        chooseVehicleByHand();
        clickWhenReady(part<QPushButton>("readBattery"));
        return dialog("networkPreparationDialog");
    }
    std::string journalStatus() {
        const auto& journal = controller().scan().journal();
        return journal && journal->isFinished() ? journal->capture().value("status", "") : "<open>";
    }
};

TEST_F(RapidTestPageTest, manualSelectionPreselectsTheFirstModelAndCompletesASingleVariantYear) {
    open({volvoTestProfile(), renaultTestProfile()});
    auto* model = part<QComboBox>("model");
    EXPECT_EQ(pageState().profile->id(), "volvo_test");
    EXPECT_EQ(text("selectionTitle"), "Find your vehicle");
    clickWhenReady(part<QPushButton>("selectManually"));
    EXPECT_EQ(text("selectionTitle"), "Select your vehicle");

    choose("brand", "Renault");
    EXPECT_EQ(model->currentText(), "M\xC3\xA9gane E-TECH");
    ASSERT_TRUE(pageState().profile);
    EXPECT_EQ(pageState().profile->id(), "renault_test") << "the profile lists the model without accent or hyphen";
    EXPECT_EQ(part<QComboBox>("modelYear")->currentIndex(), -1);
    EXPECT_FALSE(part<QComboBox>("variant")->isEnabled()) << "no variant before a year";
    choose("modelYear", "2023");
    EXPECT_EQ(part<QComboBox>("variant")->currentText(), "EV60 220hp") << "the only variant is chosen";
    EXPECT_EQ(pageState().fields.grossCapacity, "60.0");
    EXPECT_EQ(pageState().fields.range, "418.0");
    EXPECT_TRUE(part<QPushButton>("confirmVehicle")->isEnabled());

    choose("brand", "Volvo");
    EXPECT_EQ(part<QComboBox>("model"), model) << "dropdowns are refilled, never made again";
    EXPECT_EQ(model->currentText(), "EX40");
    EXPECT_FALSE(pageState().variant);
    choose("modelYear", "2025");
    EXPECT_FALSE(pageState().variant) << "two variants: the user chooses";
    EXPECT_FALSE(part<QPushButton>("confirmVehicle")->isEnabled());
    choose("variant", "EX40 Single Motor");
    EXPECT_EQ(pageState().fields.netCapacity, "67.0");
    clickWhenReady(part<QPushButton>("confirmVehicle"));

    EXPECT_TRUE(part<QWidget>("vehicleSummary")->isVisible());
    EXPECT_FALSE(part<QWidget>("lookupArea")->isVisible());
    EXPECT_EQ(text("vehicleSummaryTitle"), "Volvo EX40");
    EXPECT_EQ(text("vehicleSummaryLine"), "2025 \xC2\xB7 EX40 Single Motor");
    EXPECT_EQ(panelTitle(), "Connect your vehicle");
    EXPECT_EQ(text("testStep1"), "\u2713  Select vehicle");
    EXPECT_EQ(text("testStep2"), "2  Test battery");
    EXPECT_TRUE(m_desktop.logged("Vehicle selection confirmed"));

    auto* change = part<QPushButton>("changeVehicle");
    auto* line = part<QLabel>("vehicleSummaryLine");
    EXPECT_LT(change->mapTo(m_window.get(), QPoint()).y(), line->mapTo(m_window.get(), QPoint()).y());
    m_window->resize(520, 900);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return change->mapTo(m_window.get(), QPoint()).y() > line->mapTo(m_window.get(), QPoint()).y(); },
        kWaitMs))
        << "a narrow summary puts the button below the vehicle's line";
    m_window->resize(1280, 720);

    QTest::mouseClick(change, Qt::LeftButton);
    EXPECT_TRUE(part<QWidget>("lookupArea")->isVisible());
    EXPECT_EQ(pageState().fields.netCapacity, "67.0") << "changing the vehicle keeps what was chosen";
    EXPECT_TRUE(pageState().variant);
}

TEST_F(RapidTestPageTest, aModelWithoutCatalogueEntrySaysSoAndWhatToDoInsteadOfAnEmptyYearList) {
    open();
    clickWhenReady(part<QPushButton>("selectManually"));
    auto* gap = part<QWidget>("catalogueNotice");
    EXPECT_FALSE(gap->isVisible()) << "the first model has model years";

    choose("model", "EX90");
    ASSERT_TRUE(gap->isVisible());
    const std::string said = gap->findChild<QLabel*>()->text().toStdString();
    EXPECT_THAT(said, HasSubstr("Volvo EX90 has no battery details"));
    EXPECT_THAT(said, HasSubstr("contact Kelvara support"));
    EXPECT_FALSE(part<QComboBox>("modelYear")->isEnabled()) << "an empty list is not offered";
    EXPECT_FALSE(part<QPushButton>("confirmVehicle")->isEnabled());

    choose("model", "XC40");
    EXPECT_FALSE(gap->isVisible());
    EXPECT_TRUE(part<QComboBox>("modelYear")->isEnabled());
}

TEST_F(RapidTestPageTest, aLookedUpVehicleIsAppliedAndAnIncompleteOneGoesToManualMode) {
    m_lookupRecord = Json{
        {"engine_type", "Electric"},
        {"brand", "VOLVO"},
        {"series", "EX40"},
        {"vin", kVin},
        {"model_year", 2025},
        {"manufacture_date", "2025-03-01"},
        {"car_name", "EX40 Twin Motor AWD"},
        {"attributes", {{"Electric: Battery Capacity, Gross", 82}, {"Electric: Battery Capacity, Net", 79}}}};
    open();
    auto* registration = part<QLineEdit>("registration");
    QTest::keyClicks(registration, " abc 123");
    QTest::keyClick(registration, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().state().busy; }, kWaitMs));
    EXPECT_THAT(m_lookups, ElementsAre(" abc 123/Norway"));
    ASSERT_TRUE(pageState().vehicleConfirmed) << test::failureText(controller().state().actionError).value_or("");
    EXPECT_EQ(pageState().fields.vin, kVin);
    EXPECT_EQ(pageState().fields.registration, "ABC 123") << "no plate in the record: the typed one, cleaned";
    EXPECT_EQ(pageState().fields.manufactureDate, "2025-03-01");
    EXPECT_EQ(pageState().fields.grossCapacity, "82.0");
    EXPECT_EQ(text("vehicleSummaryLine"), "ABC 123 \xC2\xB7 2025 \xC2\xB7 EX40 Twin Motor")
        << "the catalogue variant matched";
    EXPECT_EQ(text("messageText"), "Vehicle found. Check the vehicle summary before starting the test.");

    clickWhenReady(part<QPushButton>("changeVehicle"));
    m_lookupRecord = Json{{"engine_type", "electric"},
                          {"brand", "Volvo"},
                          {"model", "XC40"},
                          {"license_plate", "XYZ789"},
                          {"catalogue_confirmation_required", true}};
    clickWhenReady(part<QPushButton>("lookupVehicle"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().state().busy; }, kWaitMs));
    EXPECT_FALSE(pageState().vehicleConfirmed);
    EXPECT_TRUE(part<QWidget>("manualMode")->isVisible());
    EXPECT_EQ(text("selectionNotice"), "Select the model year and variant to complete this vehicle.");
    EXPECT_EQ(part<QComboBox>("model")->currentText(), "XC40") << "the looked-up model is preselected";
    EXPECT_EQ(registration->text(), "XYZ789");
}

TEST_F(RapidTestPageTest, aLookupFailureShowsInThePanelUntilTheRegistrationIsEdited) {
    m_lookupRecord = Json{{"engine_type", "Diesel"}, {"brand", "Volvo"}, {"series", "XC40"}};
    open();
    auto* registration = part<QLineEdit>("registration");
    QTest::keyClicks(registration, "AB12");
    clickWhenReady(part<QPushButton>("lookupVehicle"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().state().busy; }, kWaitMs));
    auto* box = part<QWidget>("lookupError");
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->findChild<QLabel*>("feedbackMessage")->text(),
              "This vehicle is not confirmed as fully electric. Check its details or select a supported electric "
              "vehicle manually.");
    EXPECT_FALSE(part<QWidget>("pageError")->isVisible()) << "a lookup failure shows only in its panel";
    QTest::keyClicks(registration, "3");
    EXPECT_FALSE(box->isVisible());
    EXPECT_EQ(registration->text(), "AB123") << "typed text survives every redraw";

    // Text that assistive technology sets counts as typed.
    clickWhenReady(part<QPushButton>("lookupVehicle"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().state().busy; }, kWaitMs));
    ASSERT_TRUE(box->isVisible());
    QAccessible::queryAccessibleInterface(registration)->setText(QAccessible::Value, "CD456");
    EXPECT_FALSE(box->isVisible());
    EXPECT_EQ(pageState().fields.registration, "CD456");
    EXPECT_EQ(registration->text(), "CD456");
}

TEST_F(RapidTestPageTest, declinedConsentWithEscapeEndsAsStoppedWithoutAnElevatedStart) {
    QWidget* consent = startUntilConsent();
    ASSERT_TRUE(consent);
    EXPECT_EQ(consent->windowTitle(), "Prepare the vehicle connection");
    std::vector<std::string> texts;
    for (auto* label : consent->findChildren<QLabel*>()) {
        texts.push_back(label->text().toStdString());
    }
    EXPECT_THAT(texts,
                testing::Contains("Kelvara needs to prepare the wired adapter for your Volvo EX40 before testing."));
    EXPECT_THAT(texts, testing::Contains("Intel Ethernet eth1"));
    EXPECT_THAT(texts, testing::Contains("Add 169.254.20.1 / 255.255.0.0\nVehicle IP: wait for a discovery reply"));
    EXPECT_EQ(panelTitle(), "Checking vehicle connection\u2026");
    EXPECT_TRUE(part<QPushButton>("stopTest")->isEnabled());

    QTest::keyClick(consent, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !pageState().testInProgress && !controller().state().busy; }, kWaitMs));
    EXPECT_THAT(m_elevatedRuns, IsEmpty());
    EXPECT_EQ(panelTitle(), "Test stopped");
    EXPECT_EQ(failureText(), kStoppedText);
    EXPECT_FALSE(controller().state().testFailure);
    EXPECT_EQ(journalStatus(), "cancelled");
    EXPECT_FALSE(pageState().connectionCheckRunning);
}

TEST_F(RapidTestPageTest, aStopWhileTheConsentIsAskedClosesItAndEndsAsStopped) {
    QWidget* consent = startUntilConsent();
    ASSERT_TRUE(consent);
    const QPointer<QWidget> open(consent);
    page().stopTest();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !pageState().testInProgress && !controller().state().busy; }, kWaitMs));
    EXPECT_TRUE(!open || !open->isVisible());
    EXPECT_THAT(m_elevatedRuns, IsEmpty());
    EXPECT_EQ(panelTitle(), "Test stopped");
    EXPECT_EQ(journalStatus(), "cancelled");
}

TEST_F(RapidTestPageTest, anApprovedPreparationRunsOnceAndItsAdapterBecomesTheIdentifiedOne) {
    auto prepared = wiredAdapter("eth1", "10.1.2.3");
    prepared.addresses.push_back("169.254.20.1");
    prepared.subnetMasks["169.254.20.1"] = "255.255.0.0";
    m_listings = {{wiredAdapter("eth1", "10.1.2.3")}, {wiredAdapter("eth1", "10.1.2.3")}, {prepared}};
    m_resolvedVehicle = reply("169.254.20.2", kVin);
    open({volvoTestProfile(Json{{"activationOemBytes", "01 02 03"}})});
    chooseVehicleByHand();
    clickWhenReady(part<QPushButton>("readBattery"));
    QWidget* consent = dialog("networkPreparationDialog");
    ASSERT_TRUE(consent);
    QTest::mouseClick(consent->findChild<QPushButton*>("approveNetworkPreparation"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !pageState().testInProgress && !controller().state().busy; }, kWaitMs));
    ASSERT_EQ(m_elevatedRuns.size(), 1u);
    EXPECT_EQ(m_elevatedRuns[0][0], "/usr/bin/pkexec");
    EXPECT_THAT(m_elevatedRuns[0], testing::Contains("/opt/kelvara/kelvara_desktop"));
    EXPECT_EQ(pageState().identifiedAdapter, prepared.stableId());
    EXPECT_EQ(pageState().fields.vehicleIp, "169.254.20.2") << "the resolved vehicle";
    EXPECT_EQ(pageState().fields.vin, kVin);
    EXPECT_FALSE(pageState().networkPreparationRunning);
    EXPECT_THAT(test::failureText(controller().scan().state().error).value_or(""),
                HasSubstr("OEM activation data must be exactly four bytes, or empty."));
}

TEST_F(RapidTestPageTest, oemBytesOfTheWrongCountEndTheAttemptAndTheNextAttemptResumesItsRecord) {
    m_resolvedVehicle = reply("169.254.20.2", kVin);
    open({volvoTestProfile(Json{{"activationOemBytes", "01 02 03"}})});
    chooseVehicleByHand();
    EXPECT_EQ(pageState().fields.oemBytes, "01 02 03");
    runTest();
    EXPECT_THAT(test::failureText(controller().scan().state().error).value_or(""),
                HasSubstr("FormatException: OEM activation data must be exactly four bytes, or empty."));
    EXPECT_FALSE(controller().state().readingStarted);
    EXPECT_EQ(panelTitle(), "Couldn't connect to the vehicle");
    EXPECT_EQ(failureText(), kConnectionCheckText);
    EXPECT_EQ(part<QPushButton>("readBattery")->text(), "Check connection again");
    EXPECT_EQ(journalStatus(), "failed");
    const std::string first = controller().scan().journal()->testId();
    EXPECT_EQ(pageState().supportReference, first);
    EXPECT_EQ(pageState().reuseTestId, first);

    runTest();
    EXPECT_EQ(controller().scan().journal()->testId(), first) << "the second attempt resumes the record";
    EXPECT_THAT(m_resolvedVins, ElementsAre("", kVin)) << "the resolved VIN fills the blank field";
}

TEST_F(RapidTestPageTest, discoveryChoosesByVinThenTheSingleReplyThenAsksTheUser) {
    open({volvoTestProfile(Json{{"activationOemBytes", "01 02 03"}})});
    chooseVehicleByHand();
    std::vector<DoipVehicle> replies;
    std::vector<std::vector<std::string>> destinations;
    controller().scan().setDiscoverer(
        [&](CancelSignal, std::vector<std::string> targets, LogSink, std::string, int, int, DoipSeconds) {
            destinations.push_back(targets);
            return answer(replies);
        });
    struct Case {
        const char* name;
        const char* vin;
        std::vector<DoipVehicle> replies;
        std::optional<int> dialogChoice;
        const char* vehicleIp;
        const char* failure;
    };
    const Case cases[] = {
        {"the reply with the VIN",
         kVin,
         {reply("169.254.20.3", kOtherVin), reply("169.254.20.2", kVin)},
         std::nullopt,
         "169.254.20.2",
         kConnectionCheckText},
        {"the single reply",
         "",
         {reply("169.254.20.3", kOtherVin)},
         std::nullopt,
         "169.254.20.3",
         kConnectionCheckText},
        {"the user's choice",
         "",
         {reply("169.254.20.2", kVin), reply("169.254.20.3", kOtherVin)},
         1,
         "169.254.20.3",
         kConnectionCheckText},
        {"two valid VINs that differ",
         kVin,
         {reply("169.254.20.3", kOtherVin), reply("169.254.20.4", "YV1XZK9V0RA000003")},
         0,
         "",
         "The connected vehicle does not match the selected VIN. Check the vehicle and start a new test."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replies = c.replies;
        controller().change([&](ShellState& state) {
            state.testPage.fields.vin = c.vin;
            state.testPage.fields.vehicleIp.clear();
        });
        clickWhenReady(part<QPushButton>("readBattery"));
        if (c.dialogChoice) {
            QWidget* choice = dialog("vehicleChoiceDialog");
            ASSERT_TRUE(choice);
            EXPECT_EQ(choice->windowTitle(), "Select the connected vehicle");
            std::vector<std::string> options;
            for (auto* option : choice->findChildren<QPushButton*>()) {
                options.push_back(option->text().toStdString());
            }
            EXPECT_EQ(options.size(), c.replies.size());
            EXPECT_EQ(options[0], c.replies[0].vin);
            auto* chosen = choice->findChild<QPushButton*>(QString("vehicleChoice%1").arg(*c.dialogChoice));
            ASSERT_TRUE(chosen);
            QTest::mouseClick(chosen, Qt::LeftButton);
        }
        ASSERT_TRUE(
            QTest::qWaitFor([this] { return !pageState().testInProgress && !controller().state().busy; }, kWaitMs));
        EXPECT_EQ(pageState().fields.vehicleIp, c.vehicleIp);
        EXPECT_EQ(failureText(), c.failure);
    }
    ASSERT_FALSE(destinations.empty());
    EXPECT_THAT(destinations.front(), ElementsAre("255.255.255.255", "169.254.20.255"));
    EXPECT_EQ(pageState().fields.vin, kVin) << "a filled VIN field is never replaced";
}

TEST_F(RapidTestPageTest, aClosedVehicleChoiceEndsTheAttemptWithoutAFailure) {
    open({volvoTestProfile(Json{{"activationOemBytes", "01 02 03"}})});
    chooseVehicleByHand();
    controller().scan().setDiscoverer(
        [](CancelSignal, std::vector<std::string>, LogSink, std::string, int, int, DoipSeconds) {
            return answer({reply("169.254.20.2", kVin), reply("169.254.20.3", kOtherVin)});
        });
    clickWhenReady(part<QPushButton>("readBattery"));
    QWidget* choice = dialog("vehicleChoiceDialog");
    ASSERT_TRUE(choice);
    QTest::keyClick(choice, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !pageState().testInProgress && !controller().state().busy; }, kWaitMs));
    EXPECT_FALSE(failed());
    EXPECT_EQ(panelTitle(), "Connect your vehicle");
    EXPECT_EQ(journalStatus(), "complete");
}

TEST_F(RapidTestPageTest, theCableGuideWalksFromDisconnectToReconnectAndIdentifiesTheAdapter) {
    const auto eth1 = wiredAdapter("eth1", "192.168.1.20");
    const auto eth2 = wiredAdapter("eth2", "169.254.20.1");
    auto eth2Down = eth2;
    eth2Down.status = "Down";
    auto eth1Down = eth1;
    eth1Down.status = "Down";
    m_listings = {
        {eth1, eth2},     // start-up
        {eth1, eth2},     // the guide starts with both connected
        {eth1, eth2},     // nothing changed
        {eth1, eth2Down}, // the vehicle cable is out
        {eth1, eth2Down}, // not back yet
        {eth1, eth2},     // back: identified
        {eth1Down},       // a second guide without any connected cable
    };
    open();
    chooseVehicleByHand();
    clickWhenReady(part<QPushButton>("startCableGuide"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().state().busy; }, kWaitMs));
    EXPECT_TRUE(part<QWidget>("cableGuide")->isVisible());
    EXPECT_FALSE(part<QWidget>("readBattery")->isVisible());
    EXPECT_EQ(text("cableGuideTitle"), "Identify your vehicle cable");

    const auto check = [this] {
        clickWhenReady(part<QPushButton>("checkCableGuide"));
        ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().state().busy; }, kWaitMs));
    };
    const auto notice = [this] {
        return part<QWidget>("cableNotice")->isVisible()
                   ? part<QWidget>("cableNotice")->findChild<QLabel*>()->text().toStdString()
                   : std::string("<none>");
    };
    check();
    EXPECT_EQ(notice(), "We could not identify one cable change. Disconnect only the vehicle cable, then check again.");
    check();
    EXPECT_EQ(text("cableGuideTitle"), "Reconnect the vehicle cable");
    EXPECT_EQ(part<QPushButton>("checkCableGuide")->text(), "Check reconnected cable");
    EXPECT_EQ(notice(), "<none>");
    check();
    EXPECT_EQ(notice(),
              "The wired connection is not available yet. Reconnect the cable, wait a few seconds and check again.");
    check();
    EXPECT_FALSE(part<QWidget>("cableGuide")->isVisible());
    EXPECT_EQ(pageState().identifiedAdapter, eth2.stableId());
    EXPECT_EQ(notice(), "Vehicle cable identified. Press Start test to check the vehicle connection.");
    EXPECT_TRUE(m_desktop.logged("Cable identification updated"));

    clickWhenReady(part<QPushButton>("startCableGuide"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().state().busy; }, kWaitMs));
    EXPECT_EQ(text("cableGuideTitle"), "Reconnect the vehicle cable") << "no cable plugged in: connect it at once";
    EXPECT_FALSE(pageState().identifiedAdapter);
    clickWhenReady(part<QPushButton>("closeCableGuide"));
    EXPECT_FALSE(part<QWidget>("cableGuide")->isVisible());
    EXPECT_TRUE(part<QWidget>("readBattery")->isVisible());
}

TEST_F(RapidTestPageTest, getHelpOffersToSendDiagnosticsAndCopyTheSupportReference) {
    open();
    chooseVehicleByHand();
    auto* help = part<QWidget>("helpSection");
    EXPECT_FALSE(help->isVisible());
    clickWhenReady(part<QPushButton>("toggleHelp"));
    ASSERT_TRUE(help->isVisible());
    auto* send = help->findChild<QPushButton*>("sendDiagnostics");
    auto* copy = help->findChild<QPushButton*>("copySupportReference");
    ASSERT_TRUE(send && copy);
    EXPECT_TRUE(send->isVisible());
    EXPECT_EQ(send->isEnabled(), controller().uploads() != nullptr) << "sending needs the upload queue";
    EXPECT_FALSE(copy->isVisible()) << "no reference yet";

    controller().setSupportResult("T-42", "Diagnostics sent. Your support reference is ready to copy.");
    EXPECT_TRUE(help->findChild<QWidget*>("supportMessage")->isVisible());
    clickWhenReady(copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "T-42");
    EXPECT_EQ(text("messageText"), "Support reference copied.");
}

TEST_F(RapidTestPageTest, aRememberedAdapterThatIsNotATextIsIgnoredAndTheWindowLoads) {
    // A list is written with an unquoted comma, which the program's text settings never hold.
    QSettings().setValue(kLastVehicleAdapterPreference, QStringList{"eth1", "eth2"});
    QSettings().sync();
    open();
    EXPECT_FALSE(controller().state().actionError) << test::failureText(controller().state().actionError).value_or("");
    EXPECT_FALSE(controller().state().lastAdapter);
    QSettings().remove(kLastVehicleAdapterPreference);
}

struct UnreadableOverrides {
    const char* name;
    QVariant value;
};

void PrintTo(const UnreadableOverrides& overrides, std::ostream* out) {
    *out << overrides.name;
}

class ProfileOverridesTest : public RapidTestPageTest, public ::testing::WithParamInterface<UnreadableOverrides> {
protected:
    ~ProfileOverridesTest() override { QSettings().remove(kProfileOverridesPreference); }
};

// Profile overrides only stand in for shipped profiles: one that cannot be read is told in app.log
// and left in the settings for service staff to mend, and the shipped profiles stay in use.
TEST_P(ProfileOverridesTest, thatCannotBeReadAreIgnoredAndTheVehiclesStayUsable) {
    QSettings().setValue(kProfileOverridesPreference, GetParam().value);
    QSettings().sync();
    open();
    EXPECT_FALSE(controller().state().actionError) << test::failureText(controller().state().actionError).value_or("");
    chooseVehicleByHand();
    ASSERT_TRUE(pageState().profile);
    EXPECT_EQ(pageState().profile->id(), "volvo_test");
    EXPECT_TRUE(part<QPushButton>("readBattery")->isEnabled());
    EXPECT_TRUE(m_desktop.logged("desktop_profile_overrides_v1"));
    QSettings settings;
    EXPECT_EQ(settings.value(kProfileOverridesPreference), GetParam().value) << "left as service staff wrote it";
}

INSTANTIATE_TEST_SUITE_P(
    Values, ProfileOverridesTest,
    ::testing::Values(UnreadableOverrides{"aListOfTexts", QStringList{"[]", "[]"}},
                      UnreadableOverrides{"aTypedValue", QSize(3, 4)},
                      UnreadableOverrides{"textThatIsNotJson", QString("[{\"id\":")},
                      UnreadableOverrides{"jsonThatIsNotAList", QString("{\"id\":\"volvo_test\"}")}),
    [](const ::testing::TestParamInfo<UnreadableOverrides>& value) { return std::string(value.param.name); });

TEST_F(RapidTestPageTest, anEntrySelectedThroughAssistiveTechnologyIsChosenAndTheKeyboardStillOnlyMoves) {
    open();
    clickWhenReady(part<QPushButton>("selectManually"));
    auto* brand = part<QComboBox>("brand");
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(brand);
    box->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return brand->view()->isVisible(); }, kWaitMs));

    // Moving through the open list chooses nothing until the entry is taken.
    QTest::keyClick(brand->view(), Qt::Key_Down);
    EXPECT_EQ(pageState().brand, "Volvo");
    EXPECT_TRUE(brand->view()->isVisible());

    QAccessibleInterface* list = box->child(0);
    ASSERT_TRUE(list);
    QAccessibleInterface* renault = nullptr;
    for (int i = 0; i < list->childCount(); ++i) {
        if (list->child(i)->text(QAccessible::Name) == "Renault") {
            renault = list->child(i);
        }
    }
    ASSERT_TRUE(renault);
    renault->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(pageState().brand, "Renault");
    EXPECT_EQ(pageState().model, "M\xC3\xA9gane E-TECH") << "chosen as a click chooses it";
    EXPECT_FALSE(brand->view()->isVisible());
    EXPECT_EQ(brand->currentText(), "Renault");
}

// The toolkit puts the list's current marker on the first entry, unselected, when the list takes
// the focus; that entry can be chosen through assistive technology as well as any other.
TEST_F(RapidTestPageTest, theEntryUnderTheListsMarkerIsChosenThroughAssistiveTechnology) {
    open();
    clickWhenReady(part<QPushButton>("selectManually"));
    choose("brand", "Volvo");
    choose("model", "EX40");
    choose("modelYear", "2025");
    auto* variant = part<QComboBox>("variant");
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(variant);
    box->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return variant->view()->isVisible(); }, kWaitMs));
    const QModelIndex first = variant->model()->index(0, 0);
    variant->view()->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
    EXPECT_FALSE(pageState().variant);

    QAccessibleInterface* entry = box->child(0)->child(0);
    ASSERT_TRUE(entry);
    entry->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    ASSERT_TRUE(pageState().variant);
    EXPECT_EQ(pageState().variant->label(), first.data().toString().toStdString());
    EXPECT_FALSE(variant->view()->isVisible());
}

constexpr int kListWaitMs = 10000;

/// Opens the list of the dropdown `box` with a click, as a user does.
void openByClick(QComboBox* box) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->isVisible() && box->isEnabled(); }, kListWaitMs));
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->view()->isVisible(); }, kListWaitMs));
}

/// Moves the pointer onto `row` of the open list, `offset` from the entry's centre, and waits until
/// the list has followed it.
void pointAt(QComboBox* box, int row, QPoint offset = {}) {
    QAbstractItemView* list = box->view();
    ASSERT_TRUE(list->isVisible()) << "the list closed before the pointer reached entry " << row;
    const QModelIndex entry = box->model()->index(row, 0);
    QTest::mouseMove(list->viewport(), list->visualRect(entry).center() + offset);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->currentIndex() == entry; }, kListWaitMs)) << row;
}

void pointAcrossEveryEntry(QComboBox* box) {
    for (int row = 0; row < box->count(); ++row) {
        pointAt(box, row, {0, -2});
        pointAt(box, row, {0, 2});
    }
}

void clickEntry(QComboBox* box, int row) {
    QAbstractItemView* list = box->view();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(box->model()->index(row, 0)).center());
}

void toggleThroughTheBus(QComboBox* box, int row) {
    QAccessibleInterface* entry = QAccessible::queryAccessibleInterface(box)->child(0)->child(row);
    ASSERT_TRUE(entry);
    entry->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
}

/// What assistive technology reads as focused below `node`: each entry names its object or text.
void collectFocused(QAccessibleInterface* node, QStringList& focused) {
    if (node->state().focused) {
        const QObject* object = node->object();
        focused << (object && !object->objectName().isEmpty() ? object->objectName() : node->text(QAccessible::Name));
    }
    for (int i = 0; i < node->childCount(); ++i) {
        if (QAccessibleInterface* child = node->child(i)) {
            collectFocused(child, focused);
        }
    }
}

QStringList focusedOnTheBus(QWidget* window) {
    QStringList focused;
    collectFocused(QAccessible::queryAccessibleInterface(window), focused);
    return focused;
}

/// What a user does with the open list of a dropdown without a choice, and what it chooses.
struct OpenListCase {
    const char* name;
    std::function<void(QComboBox*)> act;
    std::optional<int> chosenRow;
    bool listOpenAfter;
};

void PrintTo(const OpenListCase& c, std::ostream* out) {
    *out << c.name;
}

class OpenListTest : public RapidTestPageTest, public ::testing::WithParamInterface<OpenListCase> {};

// Only a click on an entry, Enter or Space on the marked one, or a selection through assistive
// technology chooses; the list follows the pointer without choosing, from the first entry, which
// the list marks when it opens (and a dropdown without a choice opens under the pointer), to the
// last. Each case has a window of its own: the list marks its first entry only until something
// has moved the mark.
TEST_P(OpenListTest, choosesOnlyWhatTheUserTakes) {
    const OpenListCase& c = GetParam();
    open();
    clickWhenReady(part<QPushButton>("selectManually"));
    choose("brand", "Volvo");
    choose("model", "EX40");
    auto* year = part<QComboBox>("modelYear");
    ASSERT_FALSE(pageState().modelYear);
    ASSERT_NO_FATAL_FAILURE(openByClick(year));
    ASSERT_GE(year->count(), 3) << "the catalogue lists this model from 2025 on";
    ASSERT_TRUE(QTest::qWaitFor([&] { return year->view()->currentIndex().row() == 0; }, kWaitMs));
    ASSERT_FALSE(year->view()->selectionModel()->hasSelection());

    ASSERT_NO_FATAL_FAILURE(c.act(year));
    if (c.chosenRow) {
        ASSERT_TRUE(pageState().modelYear);
        EXPECT_EQ(QString::number(*pageState().modelYear), year->itemText(*c.chosenRow));
        EXPECT_EQ(year->currentIndex(), *c.chosenRow);
    } else {
        EXPECT_FALSE(pageState().modelYear) << *pageState().modelYear;
        EXPECT_EQ(year->currentIndex(), -1);
    }
    EXPECT_EQ(year->view()->isVisible(), c.listOpenAfter);

    // Once the list has closed, its entries no longer report the focus.
    year->hidePopup();
    const auto onlyTheFocusWidget = [&] {
        const QWidget* focus = QApplication::focusWidget();
        return focusedOnTheBus(m_window.get()) == (focus ? QStringList{focus->objectName()} : QStringList{});
    };
    EXPECT_TRUE(QTest::qWaitFor(onlyTheFocusWidget, kWaitMs))
        << focusedOnTheBus(m_window.get()).join(", ").toStdString() << " report the focus, which "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing")
        << " has";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenListTest,
    ::testing::Values(OpenListCase{"openedAndClosedWithoutAPointerMove",
                                   [](QComboBox* box) { QTest::keyClick(box->view(), Qt::Key_Escape); }, std::nullopt,
                                   false},
                      OpenListCase{"thePointerMovesWithinTheMarkedFirstEntry",
                                   [](QComboBox* box) {
                                       pointAt(box, 0, {0, -2});
                                       pointAt(box, 0, {0, 2});
                                   },
                                   std::nullopt, true},
                      OpenListCase{"thePointerMovesAcrossEveryEntryAndBack",
                                   [](QComboBox* box) {
                                       pointAcrossEveryEntry(box);
                                       pointAt(box, 0);
                                   },
                                   std::nullopt, true},
                      OpenListCase{"thePointerMovesAcrossEveryEntryThenTheListIsClosed",
                                   [](QComboBox* box) {
                                       pointAcrossEveryEntry(box);
                                       QTest::keyClick(box->view(), Qt::Key_Escape);
                                   },
                                   std::nullopt, false},
                      OpenListCase{"thePointerMovesAcrossEveryEntryThenClicksTheThird",
                                   [](QComboBox* box) {
                                       pointAcrossEveryEntry(box);
                                       pointAt(box, 2);
                                       clickEntry(box, 2);
                                   },
                                   2, false},
                      OpenListCase{"aClickOnTheMarkedFirstEntryOnceThePointerIsOnIt",
                                   [](QComboBox* box) {
                                       pointAt(box, 0, {40, 0});
                                       clickEntry(box, 0);
                                   },
                                   0, false},
                      OpenListCase{"assistiveTechnologyTakesTheMarkedFirstEntry",
                                   [](QComboBox* box) { toggleThroughTheBus(box, 0); }, 0, false},
                      OpenListCase{"assistiveTechnologyTakesTheSecondAfterThePointerMoved",
                                   [](QComboBox* box) {
                                       pointAcrossEveryEntry(box);
                                       toggleThroughTheBus(box, 1);
                                   },
                                   1, false},
                      OpenListCase{"spaceOnTheMarkedFirstEntry",
                                   [](QComboBox* box) { QTest::keyClick(box->view(), Qt::Key_Space); }, std::nullopt,
                                   true},
                      OpenListCase{"enterOnTheMarkedFirstEntry",
                                   [](QComboBox* box) { QTest::keyClick(box->view(), Qt::Key_Return); }, 0, false},
                      OpenListCase{"downMovesTheMarkAndEnterTakesIt",
                                   [](QComboBox* box) {
                                       QTest::keyClick(box->view(), Qt::Key_Down);
                                       QTest::keyClick(box->view(), Qt::Key_Return);
                                   },
                                   1, false}),
    [](const ::testing::TestParamInfo<OpenListCase>& value) { return std::string(value.param.name); });

/// The pointer as the desktop moves it: each event enters through the window system at the window
/// it is over, so a release after the press that opened a list reaches the open list, and a press
/// outside an open list closes it, as on the screen.
class Pointer {
public:
    static void moveTo(QWidget* widget, QPoint at) { QTest::mouseMove(windowOf(widget), inWindow(widget, at)); }
    static void press(QWidget* widget, QPoint at) {
        QTest::mousePress(windowOf(widget), Qt::LeftButton, {}, inWindow(widget, at));
    }
    static void release(QWidget* widget, QPoint at) {
        QTest::mouseRelease(windowOf(widget), Qt::LeftButton, {}, inWindow(widget, at));
    }
    static void click(QWidget* widget, QPoint at) {
        moveTo(widget, at);
        press(widget, at);
        release(widget, at);
    }
    static void doubleClick(QWidget* widget, QPoint at) {
        moveTo(widget, at);
        QTest::mouseDClick(windowOf(widget), Qt::LeftButton, {}, inWindow(widget, at));
    }
    /// One notch of the wheel, towards the user when `notches` is positive (which scrolls down).
    static void wheel(QWidget* widget, QPoint at, int notches = 1) {
        const QPoint inside = inWindow(widget, at);
        QWindow* window = windowOf(widget);
        QWindowSystemInterface::handleWheelEvent(window, inside, window->mapToGlobal(inside), QPoint(),
                                                 QPoint(0, -120 * notches));
        QWindowSystemInterface::flushWindowSystemEvents();
    }

private:
    static QWindow* windowOf(QWidget* widget) { return widget->window()->windowHandle(); }
    static QPoint inWindow(QWidget* widget, QPoint at) {
        return windowOf(widget)->mapFromGlobal(widget->mapToGlobal(at));
    }
};

/// What the vehicle selection shows: the choices ("" for none), whether "Use this vehicle" takes
/// them, and which dropdown's list is open ("" for none).
struct Selection {
    const char* brand;
    const char* model;
    const char* year;
    const char* variant;
    bool usable;
    const char* openList;
};

/// A technician's hand on the vehicle selection: each step starts where the previous one ended.
class SelectionHand {
public:
    explicit SelectionHand(QWidget* root) : m_root(root) {}

    QComboBox* box(const char* name) const { return m_root->findChild<QComboBox*>(name); }
    QPushButton* confirm() const { return m_root->findChild<QPushButton*>("confirmVehicle"); }

    /// A click on the closed field, on its left part, away from the list's entries' centres.
    void clickField(const char* name) const {
        QComboBox* field = box(name);
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->isVisible() && field->isEnabled(); }, kListWaitMs)) << name;
        Pointer::click(field, QPoint(12, field->height() / 2));
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->view()->isVisible(); }, kListWaitMs))
            << "a click on " << name << " opened no list";
    }
    QPoint entryCentre(const char* name, const QString& item) const {
        QComboBox* field = box(name);
        const int row = field->findText(item);
        EXPECT_GE(row, 0) << name << " lacks " << item.toStdString();
        return field->view()->visualRect(field->model()->index(row, 0)).center();
    }
    void clickEntry(const char* name, const QString& item) const {
        QComboBox* field = box(name);
        ASSERT_TRUE(field->view()->isVisible()) << "the " << name << " list is closed";
        Pointer::click(field->view()->viewport(), entryCentre(name, item));
    }
    void moveAcrossEntries(const char* name) const {
        QComboBox* field = box(name);
        QAbstractItemView* list = field->view();
        for (int row = 0; row < field->count(); ++row) {
            const QModelIndex entry = field->model()->index(row, 0);
            for (const int offset : {-2, 2}) {
                Pointer::moveTo(list->viewport(), list->visualRect(entry).center() + QPoint(0, offset));
                ASSERT_TRUE(QTest::qWaitFor([&] { return list->currentIndex() == entry; }, kListWaitMs))
                    << "the " << name << " list did not follow the pointer to entry " << row;
            }
        }
    }
    /// A press on the closed field, a drag onto `item` of the list it opened and the release there.
    void pressDragRelease(const char* name, const QString& item) const {
        QComboBox* field = box(name);
        const QPoint start(12, field->height() / 2);
        Pointer::moveTo(field, start);
        Pointer::press(field, start);
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->view()->isVisible(); }, kListWaitMs));
        QWidget* viewport = field->view()->viewport();
        const QPoint target = entryCentre(name, item);
        Pointer::moveTo(viewport, target + QPoint(0, -2));
        Pointer::moveTo(viewport, target);
        Pointer::release(viewport, target);
    }
    void doubleClickEntry(const char* name, const QString& item) const {
        Pointer::doubleClick(box(name)->view()->viewport(), entryCentre(name, item));
    }
    /// A click on the page's title, outside every list.
    void clickOutside() const {
        auto* title = m_root->findChild<QLabel*>("selectionTitle");
        Pointer::click(title, title->rect().center());
    }
    void escape(const char* name) const { QTest::keyClick(box(name)->view(), Qt::Key_Escape); }
    void wheelOnList(const char* name) const {
        QWidget* viewport = box(name)->view()->viewport();
        Pointer::wheel(viewport, viewport->rect().center());
    }

private:
    QWidget* m_root;
};

void expectSelection(const RapidTestPageState& page, const SelectionHand& hand, const Selection& expected) {
    for (const char* name : {"brand", "model", "modelYear", "variant"}) {
        const bool open = std::string_view(expected.openList) == name;
        EXPECT_TRUE(QTest::qWaitFor([&] { return hand.box(name)->view()->isVisible() == open; }, kListWaitMs))
            << "the " << name << " list is " << (open ? "closed" : "open");
    }
    EXPECT_EQ(page.brand, expected.brand);
    EXPECT_EQ(page.model, expected.model);
    EXPECT_EQ(page.modelYear ? std::to_string(*page.modelYear) : "", expected.year);
    EXPECT_EQ(page.variant ? page.variant->label() : "", expected.variant);
    EXPECT_EQ(hand.box("brand")->currentText().toStdString(), expected.brand);
    EXPECT_EQ(hand.box("model")->currentText().toStdString(), expected.model);
    EXPECT_EQ(hand.box("modelYear")->currentText().toStdString(), expected.year);
    EXPECT_EQ(hand.confirm()->isEnabled(), expected.usable);
}

struct PointerStep {
    const char* what;
    std::function<void(const SelectionHand&)> act;
    Selection after;
};

/// The scroll area the page of `widget` scrolls in.
QScrollArea* pageScrollArea(QWidget* widget) {
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            return area;
        }
    }
    ADD_FAILURE() << "no scroll area holds " << widget->objectName().toStdString();
    return nullptr;
}

/// The wheel over each closed field of `names`, shown in a window too low for the page, scrolls
/// the page: down, or up from its end.
void wheelScrollsThePage(const SelectionHand& hand, std::initializer_list<const char*> names) {
    QWidget* window = hand.box("brand")->window();
    const QSize size = window->size();
    window->resize(size.width(), 360);
    settleLayout(window);
    for (const char* name : names) {
        QComboBox* field = hand.box(name);
        QScrollArea* area = pageScrollArea(field);
        ASSERT_TRUE(area);
        QScrollBar* bar = area->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0) << "the page does not scroll at this window size";
        area->ensureWidgetVisible(field);
        const int before = bar->value();
        const bool down = before < bar->maximum();
        Pointer::wheel(field, field->rect().center(), down ? 1 : -1);
        EXPECT_TRUE(down ? bar->value() > before : bar->value() < before)
            << "the wheel over " << name << " left the page at " << before;
    }
    window->resize(size);
    settleLayout(window);
}

// One technician's pointer through the vehicle selection, each step from where the previous one
// left the page: lists opened afresh and after their entries were replaced (another model, another
// year), entries chosen by a click, a drag and a double click, lists left by Escape and a click
// outside, the wheel over closed and open fields, and entries chosen again. Only a click or a
// release on an entry chooses; choosing what is chosen keeps what depends on it.
TEST_F(RapidTestPageTest, thePointerChoosesOnlyTheEntryItReleasesOn) {
    open();
    m_window->resize(1024, 600);
    clickWhenReady(part<QPushButton>("selectManually"));
    settleLayout(m_window.get());
    const SelectionHand hand(m_shell);
    const PointerStep steps[] = {
        {"a click on the fresh model field opens its list",
         [](auto& h) { h.clickField("model"); },
         {"Volvo", "EX40", "", "", false, "model"}},
        {"a click on XC40 chooses it",
         [](auto& h) { h.clickEntry("model", "XC40"); },
         {"Volvo", "XC40", "", "", false, ""}},
        {"a click on the model year field opens its list",
         [](auto& h) { h.clickField("modelYear"); },
         {"Volvo", "XC40", "", "", false, "modelYear"}},
        {"a click on 2023 chooses it and its only variant",
         [](auto& h) { h.clickEntry("modelYear", "2023"); },
         {"Volvo", "XC40", "2023", "XC40 Recharge Twin", true, ""}},
        {"a press on the model field, a drag to EX40 and the release there choose EX40",
         [](auto& h) { h.pressDragRelease("model", "EX40"); },
         {"Volvo", "EX40", "", "", false, ""}},
        {"a click on the model year field refilled for EX40 opens its list and chooses nothing",
         [](auto& h) { h.clickField("modelYear"); },
         {"Volvo", "EX40", "", "", false, "modelYear"}},
        {"the pointer across every year chooses nothing",
         [](auto& h) { h.moveAcrossEntries("modelYear"); },
         {"Volvo", "EX40", "", "", false, "modelYear"}},
        {"Escape closes the year list", [](auto& h) { h.escape("modelYear"); }, {"Volvo", "EX40", "", "", false, ""}},
        {"a click on 2025 after the list is opened again chooses it",
         [](auto& h) {
             h.clickField("modelYear");
             h.clickEntry("modelYear", "2025");
         },
         {"Volvo", "EX40", "2025", "", false, ""}},
        {"a click on the variant field opens its list",
         [](auto& h) { h.clickField("variant"); },
         {"Volvo", "EX40", "2025", "", false, "variant"}},
        {"a click on EX40 Twin Motor chooses it",
         [](auto& h) { h.clickEntry("variant", "EX40 Twin Motor"); },
         {"Volvo", "EX40", "2025", "EX40 Twin Motor", true, ""}},
        {"another year chosen by a click wipes the variant",
         [](auto& h) {
             h.clickField("modelYear");
             h.clickEntry("modelYear", "2026");
         },
         {"Volvo", "EX40", "2026", "", false, ""}},
        {"a click on the variant field refilled for 2026 opens its list and chooses nothing",
         [](auto& h) { h.clickField("variant"); },
         {"Volvo", "EX40", "2026", "", false, "variant"}},
        {"a click outside the open list closes it",
         [](auto& h) { h.clickOutside(); },
         {"Volvo", "EX40", "2026", "", false, ""}},
        {"a double click on EX40 Single Motor chooses it",
         [](auto& h) {
             h.clickField("variant");
             h.doubleClickEntry("variant", "EX40 Single Motor");
         },
         {"Volvo", "EX40", "2026", "EX40 Single Motor", true, ""}},
        {"the wheel over the closed brand, model, year and variant fields scrolls the page",
         [](auto& h) {
             wheelScrollsThePage(h, {"brand", "model", "modelYear", "variant"});
         },
         {"Volvo", "EX40", "2026", "EX40 Single Motor", true, ""}},
        {"the wheel over the open model list chooses nothing",
         [](auto& h) {
             h.clickField("model");
             h.wheelOnList("model");
         },
         {"Volvo", "EX40", "2026", "EX40 Single Motor", true, "model"}},
        {"a click on the model already chosen closes the list and keeps the year and variant",
         [](auto& h) { h.clickEntry("model", "EX40"); },
         {"Volvo", "EX40", "2026", "EX40 Single Motor", true, ""}},
        {"a click on the brand already chosen keeps the model, year and variant",
         [](auto& h) {
             h.clickField("brand");
             h.clickEntry("brand", "Volvo");
         },
         {"Volvo", "EX40", "2026", "EX40 Single Motor", true, ""}},
        {"a click on the year already chosen keeps the variant",
         [](auto& h) {
             h.clickField("modelYear");
             h.clickEntry("modelYear", "2026");
         },
         {"Volvo", "EX40", "2026", "EX40 Single Motor", true, ""}},
        {"a click on the variant already chosen keeps it",
         [](auto& h) {
             h.clickField("variant");
             h.clickEntry("variant", "EX40 Single Motor");
         },
         {"Volvo", "EX40", "2026", "EX40 Single Motor", true, ""}},
    };
    for (const PointerStep& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_NO_FATAL_FAILURE(step.act(hand));
        ASSERT_NO_FATAL_FAILURE(expectSelection(pageState(), hand, step.after));
    }
}

/// What assistive technology reads of a dropdown: its value, whether its list shows, and which of
/// its entries report the focus and the selection.
struct DropdownReport {
    QString value;
    bool open;
    QStringList focused;
    QStringList selected;
    bool operator==(const DropdownReport&) const = default;
};

void PrintTo(const DropdownReport& report, std::ostream* out) {
    *out << "value '" << report.value.toStdString() << "', " << (report.open ? "open" : "closed") << ", focused ["
         << report.focused.join(", ").toStdString() << "], selected [" << report.selected.join(", ").toStdString()
         << "]";
}

DropdownReport reportOf(QComboBox* field) {
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(field);
    QAccessibleInterface* list = box->child(0);
    DropdownReport report{box->text(QAccessible::Value), !list->state().invisible, {}, {}};
    for (int row = 0; row < list->childCount(); ++row) {
        QAccessibleInterface* entry = list->child(row);
        if (entry->state().focused) {
            report.focused << entry->text(QAccessible::Name);
        }
        if (entry->state().selected) {
            report.selected << entry->text(QAccessible::Name);
        }
    }
    return report;
}

/// The entry `item` of the dropdown's list as assistive technology finds it.
QAccessibleInterface* accessibleEntry(QComboBox* field, const QString& item) {
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(field)->child(0);
    for (int row = 0; row < list->childCount(); ++row) {
        if (list->child(row)->text(QAccessible::Name) == item) {
            return list->child(row);
        }
    }
    ADD_FAILURE() << "no entry " << item.toStdString();
    return nullptr;
}

/// A key as the user presses it: to the open list, else to the field.
void press(QComboBox* field, Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(field->view()->isVisible() ? static_cast<QWidget*>(field->view()) : field, key, modifiers);
}

void toggleEntry(QComboBox* field, const QString& item) {
    QAccessibleInterface* entry = accessibleEntry(field, item);
    ASSERT_TRUE(entry);
    entry->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
}

struct KeyboardStep {
    const char* what;
    const char* field;
    std::function<void(QComboBox*)> act;
    DropdownReport after;
};

// A keyboard and a screen reader through the model year and brand, each step from where the
// previous one left them; after each, the bus reports the dropdown's value, its list and the one
// focused object. Enter chooses the current entry of the open list and Space, typed into its
// search, does not; keys on the closed field choose as the toolkit does; an entry's Toggle chooses
// only in the open list.
TEST_F(RapidTestPageTest, theKeyboardAndTheBusChooseAndReportEachStep) {
    open();
    clickWhenReady(part<QPushButton>("selectManually"));
    // An active window takes the focus back from a list that closes, as on the desktop.
    m_window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    auto* year = part<QComboBox>("modelYear");
    ASSERT_GE(year->count(), 3) << "the catalogue lists this model from 2025 on";
    const QString first = year->itemText(0);
    const QString second = year->itemText(1);
    year->setFocus(Qt::TabFocusReason);
    const KeyboardStep steps[] = {
        {"Space on the closed year field opens its list on the first year",
         "modelYear",
         [&](QComboBox* f) { press(f, Qt::Key_Space); },
         {"", true, {first}, {}}},
        {"Down moves to the second year and chooses nothing",
         "modelYear",
         [&](QComboBox* f) { press(f, Qt::Key_Down); },
         {"", true, {second}, {second}}},
        {"Space in the open list is typed and chooses nothing",
         "modelYear",
         [&](QComboBox* f) { press(f, Qt::Key_Space); },
         {"", true, {second}, {second}}},
        {"Enter chooses the second year",
         "modelYear",
         [&](QComboBox* f) { press(f, Qt::Key_Return); },
         {second, false, {}, {second}}},
        {"Up on the closed field chooses the first year",
         "modelYear",
         [&](QComboBox* f) { press(f, Qt::Key_Up); },
         {first, false, {}, {first}}},
        {"Alt+Down opens the list on the first year",
         "modelYear",
         [&](QComboBox* f) { press(f, Qt::Key_Down, Qt::AltModifier); },
         {first, true, {first}, {first}}},
        {"Down and Escape choose nothing",
         "modelYear",
         [&](QComboBox* f) {
             press(f, Qt::Key_Down);
             press(f, Qt::Key_Escape);
         },
         {first, false, {}, {first}}},
        {"F4, Down and Enter choose the second year",
         "modelYear",
         [&](QComboBox* f) {
             press(f, Qt::Key_F4);
             press(f, Qt::Key_Down);
             press(f, Qt::Key_Return);
         },
         {second, false, {}, {second}}},
        {"Toggle on an entry of the closed list chooses nothing",
         "modelYear",
         [&](QComboBox* f) { toggleEntry(f, first); },
         {second, false, {}, {second}}},
        {"Toggle on the year already chosen in the open list closes it",
         "modelYear",
         [&](QComboBox* f) {
             QAccessible::queryAccessibleInterface(f)->actionInterface()->doAction(
                 QAccessibleActionInterface::showMenuAction());
             toggleEntry(f, second);
         },
         {second, false, {}, {second}}},
        {"Toggle on the first year in the open list chooses it",
         "modelYear",
         [&](QComboBox* f) {
             QAccessible::queryAccessibleInterface(f)->actionInterface()->doAction(
                 QAccessibleActionInterface::showMenuAction());
             toggleEntry(f, first);
         },
         {first, false, {}, {first}}},
        {"typing R on the closed brand field chooses Renault",
         "brand",
         [&](QComboBox* f) {
             f->setFocus(Qt::TabFocusReason);
             QTest::keyClick(f, Qt::Key_R);
         },
         {"Renault", false, {}, {"Renault"}}},
    };
    for (const KeyboardStep& step : steps) {
        SCOPED_TRACE(step.what);
        auto* field = part<QComboBox>(step.field);
        ASSERT_NO_FATAL_FAILURE(step.act(field));
        EXPECT_TRUE(QTest::qWaitFor([&] { return reportOf(field) == step.after; }, kListWaitMs))
            << ::testing::PrintToString(reportOf(field)) << " where " << ::testing::PrintToString(step.after)
            << " was due";
        if (!step.after.open) {
            EXPECT_EQ(focusedOnTheBus(m_window.get()), QStringList{step.field}) << "one focused object";
        }
    }
    EXPECT_EQ(pageState().model, "M\xC3\xA9gane E-TECH") << "another brand comes with its first model";
    EXPECT_FALSE(pageState().modelYear) << "another brand wiped the year";
}

TEST_F(RapidTestPageTest, choosingTheModelYearAlreadyChosenKeepsTheChosenVariant) {
    open();
    clickWhenReady(part<QPushButton>("selectManually"));
    choose("brand", "Volvo");
    choose("model", "EX40");
    choose("modelYear", "2025");
    choose("variant", "EX40 Twin Motor");
    choose("modelYear", "2025");
    ASSERT_TRUE(pageState().variant);
    EXPECT_EQ(pageState().variant->label(), "EX40 Twin Motor");
    EXPECT_EQ(pageState().fields.netCapacity, "79.0");
    EXPECT_EQ(part<QComboBox>("variant")->currentText(), "EX40 Twin Motor");

    choose("modelYear", "2026");
    EXPECT_FALSE(pageState().variant) << "another year has its variant chosen again";
}

// After each step the focus is on what the user does next, not wherever the toolkit left it when
// the step's control went away.
TEST_F(RapidTestPageTest, theFocusMovesToTheNextStepAfterEachStepTakenWithTheKeyboard) {
    open();
    const auto press = [this](const char* name) {
        auto* control = part<QWidget>(name);
        ASSERT_TRUE(QTest::qWaitFor([&] { return control->isVisible() && control->isEnabled(); }, kWaitMs)) << name;
        control->setFocus(Qt::TabFocusReason);
        QTest::keyClick(control, Qt::Key_Space);
    };
    const auto focusReaches = [this](const char* name) {
        return QTest::qWaitFor([&] { return QApplication::focusWidget() == part<QWidget>(name); }, kWaitMs);
    };
    const std::pair<const char*, const char*> steps[] = {
        {"selectManually", "brand"},
        {"backToLookup", "registration"},
        {"selectManually", "brand"},
    };
    for (const auto& [step, next] : steps) {
        press(step);
        EXPECT_TRUE(focusReaches(next)) << step << " leads to " << next;
    }
    choose("modelYear", "2025");
    choose("variant", "EX40 Twin Motor");
    press("confirmVehicle");
    EXPECT_TRUE(focusReaches("readBattery")) << "once the vehicle is chosen, the test is next";
    press("readBattery");
    ASSERT_TRUE(QTest::qWaitFor([this] { return !pageState().testInProgress && !controller().state().busy; }, kWaitMs));
    ASSERT_TRUE(controller().state().testFailure);
    // The failure brings the panel into view; the retry in it keeps the focus once that has ended.
    // A reveal starts from a posted call and ends with its animation, which then deletes itself.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            QCoreApplication::sendPostedEvents();
            return m_shell->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly).isEmpty();
        },
        kWaitMs));
    EXPECT_TRUE(focusReaches("readBattery")) << "after a failed test, trying again is next";
    press("changeVehicle");
    EXPECT_TRUE(focusReaches("registration"));
}

TEST_F(RapidTestPageTest, everyControlOfThePageHasANameAndTabReachesIt) {
    open();
    auto* page = part<QWidget>("page-0");
    for (auto* widget : page->findChildren<QWidget*>()) {
        const bool input = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
                           qobject_cast<QLineEdit*>(widget);
        if (!input) {
            continue;
        }
        const std::string name = widget->objectName().toStdString();
        EXPECT_FALSE(widget->accessibleName().isEmpty()) << name;
        EXPECT_NE(widget->focusPolicy() & Qt::TabFocus, 0) << name;
    }
    EXPECT_EQ(part<QWidget>("testArea")->focusPolicy() & Qt::TabFocus, 0) << "the panel's focus is not a Tab stop";
}

} // namespace
} // namespace kelvara::test
