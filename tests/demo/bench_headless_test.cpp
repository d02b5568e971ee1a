// The demonstration bench end to end, headless: the bench's services started through the shipped
// library, the program run in this process as kelvara_desktop runs it, on the X server of
// xvfb-run. Signs in with the bench's account, tests the simulated Volvo to a report, and checks
// the page, the report's PDF, the diagnostic log in the storage emulator, and that stopping the
// bench leaves nothing behind. Needs root or password-less sudo (the network namespace) and node.
#include "app/app_entry.h"
#include "app/desktop_shell.h"
#include "app/reports_controller.h"
#include "app/root_view.h"
#include "app/shell_controller.h"
#include "app/window_steps.h"
#include "session/scan_controller.h"
#include "core/atomic_file.h"
#include "core/text.h"
#include "demo/demo_bench.h"
#include "demo/system_commands.h"
#include "host/host_window.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "platform/http/http_client.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kSimulatedVin = "YV1XZK9V0P2012345";
constexpr int kStepWaitMs = 60000;

void saveScreenshot(QWidget& window, const char* name) {
    test::saveScreenshot(&window, std::filesystem::path(KELVARA_SCREENSHOT_DIR) / name);
}

template <typename Widget>
Widget* named(QWidget& root, const char* name) {
    Widget* widget = root.findChild<Widget*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

void choose(QWidget& root, const char* name, const QString& item) { test::chooseItem(&root, name, item); }

/// The number the page shows for the state of health ("Battery SoH: 90.0 %" gives "90").
std::string stateOfHealth(const std::string& values) {
    const std::string label = "Battery SoH: ";
    const auto start = values.find(label);
    if (start == std::string::npos) {
        return {};
    }
    std::string number;
    for (std::size_t i = start + label.size(); i < values.size() && std::isdigit(static_cast<unsigned char>(values[i]));
         ++i) {
        number += values[i];
    }
    return number;
}

std::string pdfText(const QByteArray& pdf, const test::TempDir& folder) {
    writeFileAtomically(folder / "report.pdf", pdf.toStdString());
    return runProgram({findProgram("pdftotext").value().string(), (folder / "report.pdf").string(), "-"}, 20s)
        .value_or("<pdftotext failed>");
}

/// Whether the storage emulator holds an object whose key starts with "protected/" and ends in
/// ".log" (it keeps each object as a file under the bucket's folder).
bool holdsDiagnosticLog(const std::filesystem::path& storage) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(storage, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        if (path.find("/protected/") != std::string::npos && path.find(".log") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(DemoBenchHeadless, theDemoAccountTestsTheSimulatedVolvoToAReportAndStoppingLeavesNothing) {
    if (!RootCommands::withoutPassword()) {
        GTEST_SKIP() << "the bench's network namespace needs root or password-less sudo";
    }
    const std::filesystem::path emulators = std::filesystem::path(KELVARA_SOURCE_DIR) / "tools" / "emulators";
    if (!EmulatorRuntime::find(emulators)) {
        GTEST_SKIP() << "node is not installed, so the cloud emulators cannot run (scripts/install-deps.sh installs it)";
    }
    if (!findProgram("pdftotext")) {
        GTEST_SKIP() << "pdftotext is not installed (poppler-utils; scripts/install-deps.sh installs it)";
    }
    const std::filesystem::path programs(KELVARA_PROGRAM_DIR);
    auto bench = std::make_unique<DemoBench>(DemoBenchOptions{
        .programs = programs, .scenarios = programs / "data" / "assets" / "sim", .emulators = emulators});
    const std::vector<pid_t> pids = bench->processIds();
    const std::string space = bench->link()->namespaceName();
    const std::filesystem::path folder = bench->folder();
    const std::filesystem::path storage = bench->storageFolder();
    qputenv(DeploymentSettings::kEnvironmentVariable, QByteArray::fromStdString(bench->deploymentFile().string()));

    auto window = std::make_unique<HostWindow>();
    runDesktopApplication(window->content(), [&window] { window->showContent(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible() && window->findChild<QLineEdit*>("loginEmail"); },
                                kStepWaitMs));
    named<QLineEdit>(*window, "loginEmail")->setText(QString::fromStdString(bench->account().email));
    named<QLineEdit>(*window, "loginPassword")->setText(QString::fromStdString(bench->account().password));
    saveScreenshot(*window, "bench_1_sign_in.png");
    QTest::mouseClick(named<QPushButton>(*window, "signIn"), Qt::LeftButton);

    DesktopShell* shell = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            shell = window->findChild<DesktopShell*>();
            return shell && !shell->controller().state().loading;
        },
        kStepWaitMs))
        << "no signed-in shell";
    ShellController& controller = shell->controller();
    ASSERT_FALSE(controller.state().actionError) << *controller.state().actionError;
    saveScreenshot(*window, "bench_2_signed_in.png");

    QTest::mouseClick(named<QPushButton>(*shell, "selectManually"), Qt::LeftButton);
    choose(*shell, "brand", "Volvo");
    choose(*shell, "model", "EX40");
    choose(*shell, "modelYear", "2025");
    choose(*shell, "variant", "EX40 Twin Motor");
    auto* confirm = named<QPushButton>(*shell, "confirmVehicle");
    ASSERT_TRUE(confirm && confirm->isEnabled());
    QTest::mouseClick(confirm, Qt::LeftButton);
    saveScreenshot(*window, "bench_3_vehicle.png");

    auto* start = named<QPushButton>(*shell, "readBattery");
    ASSERT_TRUE(start && start->isEnabled());
    QTest::mouseClick(start, Qt::LeftButton);
    auto* reportArea = named<QWidget>(*shell, "reportArea");
    ASSERT_TRUE(QTest::qWaitFor([&] { return reportArea->isVisible() || controller.state().testFailure; }, kStepWaitMs));
    ASSERT_TRUE(reportArea->isVisible()) << controller.state().testFailure.value_or("")
                                         << controller.scan().state().error.value_or("");
    const std::string values = named<QLabel>(*shell, "decodedValues")->text().toStdString();
    EXPECT_THAT(values, HasSubstr(std::string("VIN: ") + kSimulatedVin));
    const std::string health = stateOfHealth(values);
    ASSERT_FALSE(health.empty()) << values;
    EXPECT_EQ(controller.state().testPage.fields.vehicleIp, bench->link()->vehicleAddress())
        << "the real resolution found the vehicle behind the bench's link";
    saveScreenshot(*window, "bench_4_reading.png");

    ReportsController& reports = shell->reports();
    QTest::mouseClick(named<QPushButton>(*shell, "generateReport"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.state().result || controller.state().actionError; }, kStepWaitMs));
    ASSERT_TRUE(reports.state().result) << controller.state().actionError.value_or("");
    const ReportResult result = *reports.state().result;
    saveScreenshot(*window, "bench_5_report.png");

    QTest::mouseClick(named<QPushButton>(*shell, "railReports"), Qt::LeftButton);
    const QString entry = QString::fromStdString("historyEntry-" + result.certificateId);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->findChild<QWidget*>(entry) != nullptr; }, kStepWaitMs))
        << "the report is in the history";
    // The page keeps the scroll position of the test page; the history starts at the top.
    QCoreApplication::processEvents();
    named<QScrollArea>(*shell, "pageScroll")->verticalScrollBar()->setValue(0);
    saveScreenshot(*window, "bench_6_history.png");

    HttpRequest download{.url = result.downloadUrl, .timeout = 20s, .maxResponseBytes = 16 << 20};
    const HttpResponse pdf = test::runSync(makeHttpClientFactory()()->send(std::move(download)), 30s);
    ASSERT_EQ(pdf.status, 200);
    const test::TempDir scratch;
    const std::string text = pdfText(pdf.body, scratch);
    EXPECT_THAT(text, HasSubstr(kSimulatedVin));
    EXPECT_THAT(text, HasSubstr(health)) << "the state of health";

    EXPECT_TRUE(QTest::qWaitFor([&] { return holdsDiagnosticLog(storage); }, kStepWaitMs))
        << "the diagnostic log reached the storage emulator";

    window->close();
    window.reset();
    bench->stop();
    for (const pid_t pid : pids) {
        EXPECT_FALSE(alive(pid)) << pid;
    }
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + space));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

} // namespace
} // namespace kelvara

// The program's folders go to a temporary home, set before the toolkit first reads them; the
// application is the program's own, made as kelvara_desktop makes it.
int main(int argc, char** argv) {
    const kelvara::test::TempDir home;
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((home / "data").string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home / "config").string()));
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((home / "cache").string()));
    const std::unique_ptr<QApplication> application(kelvara::createDesktopApplication(argc, argv));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
