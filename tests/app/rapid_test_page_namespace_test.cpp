// The whole test page against the simulated vehicle: the real window on the offscreen platform,
// the real adapter inventory over a veth pair into a network namespace the test makes itself, the
// real resolution, discovery and test controller; nothing leaves this machine. Needs root; skips
// otherwise.
#include "app/desktop_fixture.h"
#include "app/desktop_shell.h"
#include "app/rapid_test_page_controller.h"
#include "app/window_steps.h"
#include "core/atomic_file.h"
#include "core/preference_store.h"
#include "core/text.h"
#include "journal/diagnostic_journal.h"
#include "kit/failure_text.h"
#include "kit/network_namespace.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "platform/fake_network_tree.h"
#include "protocol/discovery_window.h"
#include "protocol/network/network_inventory_linux.h"
#include "session/scan_controller.h"
#include "sim/doip_gateway_simulator.h"
#include "sim/doip_identification_responder.h"
#include "kelvara_build_paths.h"

#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QVBoxLayout>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

namespace kelvara {
namespace {

using ::testing::HasSubstr;

constexpr int kReadingWaitMs = 60000;
constexpr const char* kSimulatedVin = "YV1XZK9V0P2012345";

std::filesystem::path sourceFile(const std::string& relative) {
    return std::filesystem::path(KELVARA_SOURCE_DIR) / relative;
}

/// The shipped Volvo profile on the link-local network, as a workshop's profile sets it up.
Json linkLocalVolvoProfile() {
    Json profile = parseJson(readFile(sourceFile("assets/profiles/volvo_cma.json")), "profile");
    profile["network"]["localIp"] = "169.254.0.10";
    return profile;
}

/// The real resolution, whose reply window ends once the simulated vehicle's one identification
/// reply is in, so that the test waits no longer than the vehicle takes to answer.
QCoro::Task<VehicleConnectionResolution> quickResolution(CancelSignal cancel, std::vector<VehicleConnection> candidates,
                                                         std::string vin, std::optional<std::string> identified,
                                                         LogSink log, std::optional<std::string> last,
                                                         DiagnosticProfile profile) {
    VehicleResolverEnvironment environment;
    environment.probe = [](VehicleConnection connection, DiagnosticProfile probed, LogSink sink, CancelSignal stop) {
        return test::discoverUntilReceived(1, std::move(sink),
                                           [connection = std::move(connection), probed = std::move(probed),
                                            stop = std::move(stop)](LogSink counting, Clock& clock) {
                                               return VehicleConnectionResolver::probe(
                                                   connection, probed, std::move(counting), stop,
                                                   VehicleConnectionResolver::kProbeWindow, &clock);
                                           });
    };
    return VehicleConnectionResolver::resolve(std::move(cancel), std::move(candidates), std::move(vin),
                                              std::move(identified), std::move(log), std::move(last),
                                              std::move(profile), std::move(environment));
}

void saveScreenshot(QWidget* window, const char* name) {
    test::saveScreenshot(window, std::filesystem::path(KELVARA_SCREENSHOT_DIR) / name);
}

void choose(QWidget* root, const char* name, const QString& item) {
    test::chooseItem(root, name, item);
}

/// The settings file cannot be written while it lives (a folder stands at its path, which stops
/// root too); the file that was there comes back afterwards.
class UnwritableSettings {
public:
    UnwritableSettings() : m_file(PreferenceStore::program().file()), m_aside(m_file.string() + ".aside") {
        std::error_code ignored;
        std::filesystem::rename(m_file, m_aside, ignored);
        std::filesystem::create_directories(m_file);
    }
    ~UnwritableSettings() {
        std::error_code ignored;
        std::filesystem::remove_all(m_file, ignored);
        std::filesystem::rename(m_aside, m_file, ignored);
    }
    UnwritableSettings(const UnwritableSettings&) = delete;
    UnwritableSettings& operator=(const UnwritableSettings&) = delete;

private:
    std::filesystem::path m_file;
    std::filesystem::path m_aside;
};

/// The same reading with the settings file writable, and with a settings file that cannot be
/// written when the reading is taken over (the adapter is remembered then).
class RapidTestPageNamespace : public ::testing::TestWithParam<bool> {
protected:
    bool settingsWritable() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Settings, RapidTestPageNamespace, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& settings) {
                             return settings.param ? "writable" : "unwritable";
                         });

TEST_P(RapidTestPageNamespace, aManuallyChosenVehicleIsReadThroughTheRealWindowAndItsJournalIsFinished) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "creating network namespaces needs root";
    }
    const test::SubnetClaim subnet;
    if (!subnet.held()) {
        GTEST_SKIP() << "no free test subnet";
    }
    const test::NetworkNamespace vehicleSide({});
    if (!vehicleSide.available()) {
        GTEST_SKIP() << vehicleSide.unavailableReason();
    }
    const test::VethPair cable(vehicleSide, "ktp" + std::to_string(::getpid() % 100000), subnet.address(1) + "/24",
                               subnet.address(2) + "/24");
    ASSERT_TRUE(cable.available()) << cable.unavailableReason();

    const Json scenario = parseJson(readFile(sourceFile("assets/sim/volvo_cma.json")), "scenario");
    sim::DoipGatewaySimulator gateway;
    sim::DoipIdentificationResponder identification;
    gateway.loadScenario(scenario);
    identification.loadScenario(scenario);
    identification.reportGateway(&gateway);
    {
        const test::NetworkNamespace::Scope inside(vehicleSide);
        ASSERT_TRUE(gateway.listen(QHostAddress::AnyIPv4, 13400));
        ASSERT_TRUE(identification.listen(QHostAddress::AnyIPv4, 13400));
    }

    test::FakeNetworkTree tree;
    tree.add(test::ethernetCardOf(cable.localName()));
    LinuxInventoryOptions inventoryOptions;
    inventoryOptions.root = tree.root();
    NetworkInventory inventory(linuxInventorySource(inventoryOptions));

    const test::TempDir data;
    std::filesystem::create_directories(data.path() / "assets" / "profiles");
    std::filesystem::copy_file(sourceFile("assets/vehicle_catalogue.json"),
                               data.path() / "assets" / "vehicle_catalogue.json");
    writeFileAtomically(data.path() / "assets" / "profiles" / "volvo_cma.json", dumpPretty(linkLocalVolvoProfile()));

    test::DesktopFixture desktop;
    test::runSync(desktop.account->signIn(test::DesktopFixture::kEmail, test::DesktopFixture::kPassword));
    QSettings().remove(kLastVehicleAdapterPreference);
    std::optional<UnwritableSettings> unwritable;
    if (!settingsWritable()) {
        unwritable.emplace();
    }
    ShellServices services = desktop.shellServices();
    services.dataFolder = data.path();
    services.inventory = [&inventory] { return inventory.list(); };
    services.testPage.resolve = quickResolution;

    const test::ProgramTheme theme;
    const auto window = test::makeHostWindow();
    window->resize(1100, 1500);
    auto* layout = new QVBoxLayout(window.get());
    auto* shell = new DesktopShell(*desktop.account, std::move(services));
    layout->addWidget(shell);
    shell->show();
    ShellController& controller = shell->controller();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.state().loading; }, 10000));
    ASSERT_FALSE(controller.state().actionError) << controller.state().actionError->text;

    saveScreenshot(window.get(), "test_page_lookup.png");
    ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(shell, "selectManually"));
    choose(shell, "brand", "Volvo");
    choose(shell, "model", "EX40");
    choose(shell, "modelYear", "2025");
    choose(shell, "variant", "EX40 Twin Motor");
    saveScreenshot(window.get(), "test_page_manual.png");
    ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(shell, "confirmVehicle"));
    saveScreenshot(window.get(), "test_page_connect.png");

    ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(shell, "readBattery")) << "the profile is set up";
    auto* report = shell->findChild<QWidget*>("reportArea");
    ASSERT_TRUE(QTest::qWaitFor([&] { return report->isVisible() || controller.state().testFailure; }, kReadingWaitMs));
    ASSERT_TRUE(report->isVisible()) << controller.state().testFailure.value_or("")
                                     << test::failureText(controller.scan().state().error).value_or("");

    auto* summary = shell->findChild<QLabel*>("decodedValues");
    test::settleLayout(window.get());
    EXPECT_GE(summary->height(), summary->heightForWidth(summary->width())) << "the whole summary shows";
    const QString values = summary->text();
    EXPECT_THAT(values.toStdString(), HasSubstr("Battery SoH: "));
    EXPECT_THAT(values.toStdString(), HasSubstr(std::string("VIN: ") + kSimulatedVin));
    EXPECT_FALSE(shell->findChild<QWidget*>("testArea")->isVisible()) << "the panel gives way to the report area";
    EXPECT_EQ(shell->findChild<QLabel*>("testStep3")->text(), "3  Report");
    const RapidTestPageState& page = controller.state().testPage;
    EXPECT_EQ(page.fields.vin, kSimulatedVin) << "the decoded VIN fills the field";
    EXPECT_EQ(page.fields.vehicleIp, subnet.address(2)) << "the resolution confirmed the vehicle";
    EXPECT_EQ(page.fields.sourceIp, subnet.address(1));

    const auto& journal = controller.scan().journal();
    ASSERT_TRUE(journal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal->isFinished() && !controller.state().busy; }, 10000));
    const Json capture = parseJson(readFile(journal->captureFile()), "capture");
    EXPECT_EQ(capture["status"], "complete");
    EXPECT_EQ(capture["decoded"]["vin"], kSimulatedVin);
    EXPECT_EQ(page.supportReference, journal->testId());
    EXPECT_THAT(readFile(journal->traceFile()), HasSubstr("Adapter inventory: "));

    const std::string remembered = controller.state().lastAdapter.value_or("");
    EXPECT_FALSE(remembered.empty()) << "a good reading with a decoded VIN remembers its adapter";
    if (settingsWritable()) {
        // The adapter is saved off the window's thread.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return PreferenceStore::program().text(kLastVehicleAdapterPreference) == remembered; }, 10000));
        saveScreenshot(window.get(), "test_page_reading.png");
        QSettings().remove(kLastVehicleAdapterPreference);
    } else {
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return desktop.logged("The vehicle adapter could not be remembered"); }, 10000));
        EXPECT_THAT(shell->findChild<QLabel*>("messageText")->text().toStdString(), HasSubstr(kAdapterNotRemembered));
        EXPECT_FALSE(controller.state().actionError) << "the failed setting is no failure of the reading";
    }
}

} // namespace
} // namespace kelvara
