#include "app/rapid_test_page_fixture.h"
#include "app/window_steps.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "journal/diagnostic_journal.h"
#include "kit/run_sync.h"
#include "session/scan_controller.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara::test {
namespace {

/// Two EX40 variants in one year range, one XC40 variant, one Renault variant.
Json smallCatalogue() {
    const auto variant = [](const char* label, double gross, double net) {
        return Json{{"label", label},
                    {"attributes",
                     {{"Electric: Battery Capacity, Gross", gross},
                      {"Electric: Battery Capacity, Net", net},
                      {"Electric Range", 418}}}};
    };
    return Json{{"Volvo",
                 {{"EX40", {{"2025-", {variant("EX40 Twin Motor", 82.0, 79.0), variant("EX40 Single Motor", 69, 67)}}}},
                  {"XC40", {{"2023", {variant("XC40 Recharge Twin", 78.0, 75.0)}}}}}},
                {"Renault", {{"M\xC3\xA9gane E-TECH", {{"2023", {variant("EV60 220hp", 60.0, 60.0)}}}}}}};
}

QCoro::Task<std::vector<DiagnosticNetworkInterface>> listing(std::vector<DiagnosticNetworkInterface> adapters) {
    co_return adapters;
}

QCoro::Task<Json> lookupAnswer(Json record, std::optional<std::string> failure) {
    if (failure) {
        throw StateError(*failure);
    }
    co_return record;
}

QCoro::Task<ProcessResult> elevatedAnswer() {
    ProcessResult result;
    result.standardOutput = "0\n";
    co_return result;
}

QCoro::Task<VehicleConnectionResolution> resolution(VehicleConnectionResolution resolved) {
    co_return resolved;
}

QCoro::Task<VehicleConnectionResolution> noCandidate() {
    throw VehicleConnectionException(VehicleConnectionProblem::noAdapter);
    co_return VehicleConnectionResolution();
}

} // namespace

DiagnosticNetworkInterface wiredAdapter(const std::string& name, const std::string& address, const std::string& mask) {
    DiagnosticNetworkInterface adapter;
    adapter.name = name;
    adapter.index = static_cast<int>(name.size()) + 3;
    if (!address.empty()) {
        adapter.addresses = {address};
        adapter.subnetMasks = {{address, mask}};
    }
    adapter.status = "Up";
    adapter.kind = DiagnosticAdapterKind::wired;
    adapter.macAddress = "00163E00A1" + std::string(name.size() < 10 ? "0" : "") + std::to_string(name.size());
    adapter.hardwareId = "{6B29FC40-CA47-1067-B31D-00DD010662" + std::to_string(10 + name.back() % 80) + "}";
    adapter.description = "Intel Ethernet " + name;
    return adapter;
}

Json volvoTestProfile(const Json& doip) {
    Json profile{{"id", "volvo_test"},
                 {"name", "Volvo test"},
                 {"brand", "Volvo"},
                 {"models", {"EX40", "XC40"}},
                 {"doip",
                  {{"testerAddress", "0E80"},
                   {"targetAddress", "1A01"},
                   {"gatewayAddress", "1001"},
                   {"udpPort", 13400},
                   {"protocolVersion", 2}}},
                 {"network", {{"localIp", "169.254.20.1"}, {"subnetMask", "255.255.0.0"}}},
                 {"requests", {{{"did", "F190"}, {"label", "VIN"}}, {{"did", "496D"}, {"label", "SoH"}}}}};
    for (const auto& [key, value] : doip.items()) {
        profile["doip"][key] = value;
    }
    return profile;
}

RapidTestPageFixture::RapidTestPageFixture() {
    std::filesystem::create_directories(m_data.path() / "assets" / "profiles");
    writeFileAtomically(m_data.path() / "assets" / "vehicle_catalogue.json", dumpPretty(smallCatalogue()));
}

RapidTestPageFixture::~RapidTestPageFixture() {
    m_window.reset();
}

void RapidTestPageFixture::open(const std::vector<Json>& profiles) {
    for (const auto& profile : profiles) {
        writeFileAtomically(m_data.path() / "assets" / "profiles" / (profile["id"].get<std::string>() + ".json"),
                            dumpPretty(profile));
    }
    runSync(m_desktop.account->signIn(DesktopFixture::kEmail, DesktopFixture::kPassword));
    ShellServices services = m_desktop.shellServices();
    services.dataFolder = m_data.path();
    services.inventory = [this] {
        const std::size_t at = std::min(static_cast<std::size_t>(m_inventoryCalls), m_listings.size() - 1);
        ++m_inventoryCalls;
        return listing(m_listings[at]);
    };
    services.testPage.lookup = [this](std::string plate, std::string country) {
        m_lookups.push_back(plate + "/" + country);
        return lookupAnswer(m_lookupRecord, m_lookupFailure);
    };
    services.testPage.runProcess = [this](std::string program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program);
        m_elevatedRuns.push_back(arguments);
        return elevatedAnswer();
    };
    services.testPage.hostExecutable = "/opt/kelvara/kelvara_desktop";
    services.testPage.resolve = [this](CancelSignal, std::vector<VehicleConnection> candidates, std::string vin,
                                       std::optional<std::string>, LogSink, std::optional<std::string>,
                                       DiagnosticProfile) {
        m_resolvedVins.push_back(vin);
        return candidates.empty() ? noCandidate()
                                  : resolution(VehicleConnectionResolution{candidates.front(), m_resolvedVehicle});
    };
    m_window = makeHostWindow();
    auto* layout = new QVBoxLayout(m_window.get());
    m_shell = new DesktopShell(*m_desktop.account, std::move(services));
    layout->addWidget(m_shell);
    m_shell->show();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().state().loading; }, kWaitMs));
}

QString RapidTestPageFixture::text(const char* label) {
    auto* found = part<QLabel>(label);
    return found ? found->text() : QString();
}

void RapidTestPageFixture::choose(const char* dropdown, const QString& item) {
    test::chooseItem(m_shell, dropdown, item);
}

void RapidTestPageFixture::chooseVehicleByHand() {
    ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(m_shell, "selectManually"));
    choose("brand", "Volvo");
    choose("model", "EX40");
    choose("modelYear", "2025");
    choose("variant", "EX40 Twin Motor");
    ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(m_shell, "confirmVehicle"));
    ASSERT_TRUE(pageState().vehicleConfirmed);
}

void RapidTestPageFixture::runTest() {
    const auto before = controller().scan().journal();
    ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(m_shell, "readBattery"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& journal = controller().scan().journal();
            return journal && journal != before && journal->isFinished() && !pageState().testInProgress &&
                   !controller().state().busy;
        },
        kWaitMs));
}

QWidget* RapidTestPageFixture::dialog(const char* name) {
    QWidget* found = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            for (auto* widget : QApplication::topLevelWidgets()) {
                if (widget->objectName() == name && widget->isVisible()) {
                    found = widget;
                }
            }
            for (auto* widget : m_window->findChildren<QWidget*>(name)) {
                if (widget->isVisible()) {
                    found = widget;
                }
            }
            return found != nullptr;
        },
        kWaitMs);
    EXPECT_TRUE(shown) << name;
    return found;
}

} // namespace kelvara::test
