// The demonstration bench end to end, headless, for each simulated vehicle: the bench's services
// started through the shipped library, the program run in this process as kelvara_desktop runs it,
// on the X server of xvfb-run. Signs in with the bench's account, chooses the vehicle the bench
// names, starts the test and checks what the window shows for it: for a battery reading the
// decoded values, the report in the history with its PDF; for a VIN-only reading the incomplete
// test. Every case checks the diagnostic log in the storage emulator and that stopping the bench
// leaves nothing behind. Needs root or password-less sudo (the network namespace) and node.
#include "app/app_entry.h"
#include "app/desktop_shell.h"
#include "app/reports_controller.h"
#include "app/root_view.h"
#include "app/shell_controller.h"
#include "app/window_steps.h"
#include "cloud/auth_session_service.h"
#include "cloud/diagnostic_upload_service.h"
#include "journal/logger_service.h"
#include "session/scan_controller.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/process_state.h"
#include "core/text.h"
#include "demo/demo_bench.h"
#include "demo/system_commands.h"
#include "host/app_library.h" // with app/app_entry.h: the two declarations agree
#include "host/host_window.h"
#include "kit/failure_text.h"
#include "kit/openssl_thread_state.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "platform/http/http_client.h"
#include "kelvara_build_paths.h"

#include <QApplication>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <utility>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::chrono::milliseconds kStepWait = 60s;
constexpr int kStepWaitMs = static_cast<int>(kStepWait.count());

/// One simulated vehicle of the bench and what the window must show for it.
struct BenchCase {
    const char* name;
    DemoVehicle vehicle;
    const char* vin;
    /// Lines of the decoded values beside the VIN; empty for a VIN-only reading, which gives no report.
    std::vector<std::string> values;
    /// The battery controller is opened through the company authorization of the local cloud.
    bool companyAuthorization;
};

void PrintTo(const BenchCase& c, std::ostream* out) {
    *out << c.name;
}

template <typename Widget>
Widget* named(QWidget& root, const char* name) {
    Widget* widget = root.findChild<Widget*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

/// The number after `label` in `text` ("Battery SoH: 90.0" gives 90), none without one.
std::optional<double> numberAfter(const std::string& text, const std::string& label) {
    const auto start = text.find(label);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    try {
        return std::stod(text.substr(start + label.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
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

/// Whether the storage emulator holds the combined log of the record `testId` (its key ends with
/// the test id and ".log").
bool holdsDiagnosticLogOf(const std::filesystem::path& storage, const std::string& testId) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(storage, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        if (path.find("/protected/") != std::string::npos && path.find(testId + ".log") != std::string::npos) {
            return true;
        }
    }
    return false;
}

/// The queue manifests under the diagnostics root; one that cannot be read yet counts as null.
std::vector<Json> queueManifests(const std::filesystem::path& root) {
    std::vector<Json> manifests;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(root / "diagnostic_queue", error)) {
        if (item.path().extension() != ".json") {
            continue;
        }
        try {
            manifests.push_back(parseJson(readFile(item.path()), item.path().filename().string()));
        } catch (const std::exception&) {
            manifests.emplace_back();
        }
    }
    return manifests;
}

/// Whether the record went up with what it holds now: marked uploaded, each listed file's
/// uploaded hash known, and its log in the storage emulator.
bool uploadedWhole(const Json& manifest, const std::filesystem::path& storage) {
    if (!manifest.is_object() || manifest.value("state", "") != "uploaded" || !manifest.contains("files")) {
        return false;
    }
    const Json hashes = manifest.value("uploaded_hashes", Json::object());
    for (const Json& name : manifest["files"]) {
        if (!name.is_string() || !hashes.contains(name.get<std::string>())) {
            return false;
        }
    }
    return holdsDiagnosticLogOf(storage, manifest.value("test_id", ""));
}

/// Whether the local cloud's log records a company authorization job that the program finished.
bool companyJobFinished(const std::filesystem::path& cloudLog) {
    std::string log;
    try {
        log = readFile(cloudLog);
    } catch (const std::exception&) {
        return false;
    }
    const std::regex finished(R"(POST /v1/jobs/[0-9a-f]{32}/finish -> 200)");
    return std::regex_search(log, finished);
}

/// Prints every log file below `folder` (the program's log and test traces, the services' logs)
/// but the upload queue's staged copies, so that a failure on a machine one cannot log into shows
/// what the program and the bench did.
void printLogsBelow(const std::filesystem::path& folder) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().extension() == ".log" && it->path().string().find("_staging/") == std::string::npos) {
            try {
                std::cout << "----- " << it->path().string() << "\n" << readFile(it->path()) << "\n";
            } catch (const std::exception& unreadable) {
                std::cout << "----- " << it->path().string() << " unreadable: " << unreadable.what() << "\n";
            }
        }
    }
}

/// One bench per case, started and stopped through the demo library, with the program's window
/// against it. The program's account session and adapter inventory live as long as its process,
/// as in kelvara_desktop, so a process runs one case (CTest runs each with its own filter).
class DemoBenchHeadless : public ::testing::TestWithParam<BenchCase> {
protected:
    void SetUp() override {
        if (!RootCommands::withoutPassword()) {
            GTEST_SKIP() << "the bench's network namespace needs root or password-less sudo";
        }
        const std::filesystem::path emulators = std::filesystem::path(KELVARA_SOURCE_DIR) / "tools" / "emulators";
        if (!EmulatorRuntime::find(emulators)) {
            GTEST_SKIP()
                << "node is not installed, so the cloud emulators cannot run (scripts/install-deps.sh installs it)";
        }
        if (!findProgram("pdftotext")) {
            GTEST_SKIP() << "pdftotext is not installed (poppler-utils; scripts/install-deps.sh installs it)";
        }
        static bool benchRan = false;
        if (std::exchange(benchRan, true)) {
            GTEST_SKIP() << "one bench per process: run each vehicle with --gtest_filter=*/" << GetParam().name;
        }
        const std::filesystem::path programs(KELVARA_PROGRAM_DIR);
        m_bench = std::make_unique<DemoBench>(DemoBenchOptions{.vehicle = GetParam().vehicle,
                                                               .programs = programs,
                                                               .scenarios = programs / "data" / "assets" / "sim",
                                                               .emulators = emulators});
        m_pids = m_bench->processIds();
        m_space = m_bench->link()->namespaceName();
        m_folder = m_bench->folder();
        qputenv(DeploymentSettings::kEnvironmentVariable,
                QByteArray::fromStdString(m_bench->deploymentFile().string()));
    }

    void TearDown() override {
        if (HasFailure()) {
            printWhatHappened();
        }
    }

    /// The program's logs and the bench's, once (the bench's folder goes with the bench).
    void printWhatHappened() {
        if (std::exchange(m_printed, true) || !m_bench) {
            return;
        }
        printLogsBelow(qEnvironmentVariable("XDG_DATA_HOME").toStdString());
        printLogsBelow(m_folder);
    }

    void saveScreenshot(const std::string& step) {
        test::saveScreenshot(m_window.get(), std::filesystem::path(KELVARA_SCREENSHOT_DIR) / "demo" / GetParam().name /
                                                 (step + ".png"));
    }

    void signIn() {
        m_window = std::make_unique<HostWindow>();
        runDesktopApplication(m_window->content(), [this] { m_window->showContent(); });
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return m_window->isVisible() && m_window->findChild<QLineEdit*>("loginEmail"); }, kStepWaitMs));
        named<QLineEdit>(*m_window, "loginEmail")->setText(QString::fromStdString(m_bench->account().email));
        named<QLineEdit>(*m_window, "loginPassword")->setText(QString::fromStdString(m_bench->account().password));
        saveScreenshot("1_sign_in");
        // While a saved session is looked up the button is disabled ("Connecting…").
        ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(m_window.get(), "signIn", kStepWait));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                m_shell = m_window->findChild<DesktopShell*>();
                return m_shell && !m_shell->controller().state().loading;
            },
            kStepWaitMs))
            << "no signed-in shell";
        ASSERT_FALSE(m_shell->controller().state().actionError) << m_shell->controller().state().actionError->text;
        saveScreenshot("2_signed_in");
    }

    /// Chooses by hand what the bench tells the user to choose ("Volvo, EX40, 2025, EX40 Twin Motor").
    void chooseVehicle() {
        const QStringList choice = QString::fromStdString(m_bench->vehicleChoice()).split(", ");
        ASSERT_EQ(choice.size(), 4) << m_bench->vehicleChoice();
        ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(m_shell, "selectManually", kStepWait));
        const char* const boxes[] = {"brand", "model", "modelYear", "variant"};
        for (int i = 0; i < 4; ++i) {
            ASSERT_NO_FATAL_FAILURE(test::chooseItem(m_shell, boxes[i], choice[i], kStepWait));
        }
        ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(m_shell, "confirmVehicle", kStepWait));
        saveScreenshot("3_vehicle");
    }

    /// Starts the test and waits for the attempt to end, with a picture of every status the
    /// panel shows on the way.
    void runTest() {
        ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(m_shell, "readBattery", kStepWait));
        ShellController& controller = m_shell->controller();
        auto* title = named<QLabel>(*m_shell, "testStatusTitle");
        auto* authorizing = named<QLabel>(*m_shell, "authorizingStatus");
        QString shown;
        int pictures = 0;
        const bool ended = QTest::qWaitFor(
            [&] {
                const QString status = title->text() + "|" + (authorizing->isVisible() ? authorizing->text() : "");
                if (status != shown && controller.state().testPage.testInProgress) {
                    shown = status;
                    saveScreenshot("4_running_" + std::to_string(++pictures));
                }
                const auto& state = controller.state();
                return !state.testPage.testInProgress && !state.busy && !controller.scan().state().busy &&
                       (state.testPage.attemptDetails || state.testFailure);
            },
            kStepWaitMs);
        ASSERT_TRUE(ended) << "the attempt did not end";
        saveScreenshot("5_reading");
    }

    void expectReading() {
        const BenchCase& c = GetParam();
        ShellController& controller = m_shell->controller();
        const ScanControllerState& scan = controller.scan().state();
        EXPECT_EQ(controller.state().testPage.fields.vehicleIp, m_bench->link()->vehicleAddress())
            << "the real resolution found the vehicle behind the bench's link";
        EXPECT_EQ(controller.state().testPage.fields.vin, c.vin);
        if (c.values.empty()) {
            // A VIN-only reading leaves the panel at the incomplete test, with no report to make.
            auto* failed = named<QWidget>(*m_shell, "testFailedBox");
            ASSERT_TRUE(failed->isVisible())
                << controller.state().testFailure.value_or("") << test::failureText(scan.error).value_or("");
            EXPECT_EQ(failed->accessibleName(), "Test incomplete");
            EXPECT_THAT(named<QLabel>(*failed, "feedbackMessage")->text().toStdString(),
                        HasSubstr("There were not enough verified battery readings"));
            EXPECT_EQ(scan.decoded.value("vin", ""), c.vin);
            EXPECT_FALSE(named<QWidget>(*m_shell, "reportArea")->isVisible());
            return;
        }
        ASSERT_TRUE(named<QWidget>(*m_shell, "reportArea")->isVisible())
            << controller.state().testFailure.value_or("") << test::failureText(scan.error).value_or("");
        auto* values = named<QLabel>(*m_shell, "decodedValues");
        m_values = values->text().toStdString();
        EXPECT_THAT(m_values, HasSubstr(std::string("VIN: ") + c.vin));
        for (const std::string& line : c.values) {
            EXPECT_THAT(m_values, HasSubstr(line));
        }
        test::settleLayout(m_window.get());
        EXPECT_GE(values->height(), values->heightForWidth(values->width())) << "the whole summary shows";
        EXPECT_TRUE(focusReaches("generateReport")) << "after the reading, the report is next";
    }

    /// Whether the window's focus comes to the control `name` within a step's wait.
    bool focusReaches(const char* name) {
        return QTest::qWaitFor([&] { return m_shell->window()->focusWidget() == m_shell->findChild<QWidget*>(name); },
                               kStepWaitMs);
    }

    /// Sets `certificateId` to the report's.
    void generateReportAndFindItInTheHistory(std::string& certificateId) {
        ReportsController& reports = m_shell->reports();
        ShellController& controller = m_shell->controller();
        ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(m_shell, "generateReport", kStepWait));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return reports.state().result || controller.state().actionError; }, kStepWaitMs));
        ASSERT_TRUE(reports.state().result) << test::failureText(controller.state().actionError).value_or("");
        const ReportResult result = *reports.state().result;
        certificateId = result.certificateId;
        EXPECT_TRUE(focusReaches("viewPdf")) << "once the report is made, viewing it is next";
        saveScreenshot("6_report");

        ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(m_shell, "railReports", kStepWait));
        const QString entry = QString::fromStdString("historyEntry-" + result.certificateId);
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_shell->findChild<QWidget*>(entry) != nullptr; }, kStepWaitMs))
            << "the report is in the history";
        // The page keeps the scroll position of the test page; the history starts at the top.
        QCoreApplication::processEvents();
        named<QScrollArea>(*m_shell, "pageScroll")->verticalScrollBar()->setValue(0);
        saveScreenshot("7_history");

        HttpRequest download{.url = result.downloadUrl, .timeout = 20s, .maxResponseBytes = 16 << 20};
        const HttpResponse pdf = test::runSync(makeHttpClientFactory()()->send(std::move(download)), 30s);
        ASSERT_EQ(pdf.status, 200);
        const test::TempDir scratch;
        const std::string text = pdfText(pdf.body, scratch);
        EXPECT_THAT(text, HasSubstr(GetParam().vin));
        const auto health = numberAfter(m_values, "Battery SoH: ");
        ASSERT_TRUE(health) << m_values;
        EXPECT_EQ(numberAfter(text, "State of health: "), health) << "the state of health";
    }

    /// After the attempt (and its report) every record of it is in the storage emulator with what
    /// it holds now, nothing waits, and the Account page says so.
    void expectEveryRecordUploaded(const std::optional<std::string>& certificateId) {
        ShellController& controller = m_shell->controller();
        const std::shared_ptr<DiagnosticUploadService> uploads = controller.uploads();
        ASSERT_TRUE(uploads);
        const auto root = controller.account().logger().supportDirectory();
        ASSERT_TRUE(root);
        std::vector<Json> manifests;
        const bool allUploaded = QTest::qWaitFor(
            [&] {
                // A pass that began before the report was linked leaves the changed record for the
                // next pass; asking as the window does on resume spares the minute's periodic wait.
                controller.retryUploads();
                manifests = queueManifests(*root);
                return !manifests.empty() && uploads->pendingUploadCount() == 0 &&
                       std::all_of(manifests.begin(), manifests.end(),
                                   [&](const Json& m) { return uploadedWhole(m, m_bench->storageFolder()); });
            },
            kStepWaitMs);
        for (const Json& manifest : manifests) {
            EXPECT_TRUE(uploadedWhole(manifest, m_bench->storageFolder())) << manifest.dump(2);
        }
        ASSERT_TRUE(allUploaded) << "waiting: " << uploads->pendingUploadCount()
                                 << ", last error: " << uploads->lastError().value_or("none");
        EXPECT_FALSE(uploads->lastError()) << *uploads->lastError();
        if (certificateId) {
            const bool linked = std::any_of(manifests.begin(), manifests.end(), [&](const Json& m) {
                return m.value("certificate_id", "") == *certificateId;
            });
            EXPECT_TRUE(linked) << "the report's outcome went up with the test's record";
        }

        named<QAction>(*m_shell, "accountMenuAccount")->trigger();
        // The test page's help offers the same support actions; these are the Account page's.
        auto* account = named<QWidget>(*m_shell, "page-2");
        auto* pending = named<QLabel>(*account, "pendingUploads");
        ASSERT_TRUE(QTest::qWaitFor([&] { return pending->isVisible(); }, kStepWaitMs));
        EXPECT_EQ(pending->text().toStdString(), "No diagnostics waiting to upload.");
        EXPECT_FALSE(named<QWidget>(*account, "uploadWarning")->isVisible());
        saveScreenshot("8_account");

        // Sending diagnostics uploads the record once more, with the same account session.
        ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(account, "sendDiagnostics", kStepWait));
        auto* sent = named<QWidget>(*account, "supportMessage");
        ASSERT_TRUE(QTest::qWaitFor([&] { return sent->isVisible(); }, kStepWaitMs))
            << test::failureText(controller.state().actionError).value_or("");
        EXPECT_EQ(sent->findChild<QLabel*>()->text().toStdString(),
                  "Diagnostics sent. Your support reference is ready to copy.");
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return pending->text() == "No diagnostics waiting to upload."; }, kStepWaitMs))
            << pending->text().toStdString();
        EXPECT_FALSE(named<QWidget>(*account, "uploadWarning")->isVisible());
        saveScreenshot("9_diagnostics_sent");
    }

    /// The bench's update key and feed: the Account page warns of nothing, and a check finds the
    /// program up to date.
    void expectUpToDate() {
        named<QAction>(*m_shell, "accountMenuAccount")->trigger();
        auto* account = named<QWidget>(*m_shell, "page-2");
        ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(account, "checkForUpdates", kStepWait));
        QMessageBox* answer = nullptr;
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return (answer = m_window->findChild<QMessageBox*>()) != nullptr; }, kStepWaitMs))
            << "the check shows its outcome";
        EXPECT_EQ(answer->text().toStdString(), "Kelvara Desktop is up to date.");
        EXPECT_FALSE(named<QWidget>(*account, "updateMessage")->isVisible())
            << named<QWidget>(*account, "updateMessage")->findChild<QLabel*>()->text().toStdString();
        saveScreenshot("10_up_to_date");
        answer->accept();
    }

    void stopAndExpectNothingLeft() {
        if (HasFailure()) {
            printWhatHappened();
        }
        m_window->close();
        m_window.reset();
        m_bench->stop();
        for (const pid_t pid : m_pids) {
            EXPECT_TRUE(processEnded(pid)) << pid;
        }
        EXPECT_FALSE(std::filesystem::exists("/run/netns/" + m_space));
        EXPECT_FALSE(std::filesystem::exists(m_folder));
    }

    std::unique_ptr<DemoBench> m_bench;
    std::vector<pid_t> m_pids;
    std::string m_space;
    std::filesystem::path m_folder;
    std::unique_ptr<HostWindow> m_window;
    DesktopShell* m_shell{nullptr};
    std::string m_values;
    bool m_printed{false};
};

TEST_P(DemoBenchHeadless, theDemoAccountTestsTheSimulatedVehicleAndStoppingLeavesNothing) {
    const BenchCase& c = GetParam();
    // What the bench tells the user to do matches what the window then offers.
    EXPECT_THAT(m_bench->nextSteps(), HasSubstr(c.values.empty() ? "without a report" : "generate the report"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(chooseVehicle());
    ASSERT_NO_FATAL_FAILURE(runTest());
    ASSERT_NO_FATAL_FAILURE(expectReading());
    if (c.companyAuthorization) {
        EXPECT_TRUE(companyJobFinished(m_bench->cloudLog())) << "the company authorization's job was finished";
    }
    std::optional<std::string> certificateId;
    if (!c.values.empty()) {
        certificateId.emplace();
        ASSERT_NO_FATAL_FAILURE(generateReportAndFindItInTheHistory(*certificateId));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return holdsDiagnosticLog(m_bench->storageFolder()); }, kStepWaitMs))
        << "the diagnostic log reached the storage emulator";
    ASSERT_NO_FATAL_FAILURE(expectEveryRecordUploaded(certificateId));
    ASSERT_NO_FATAL_FAILURE(expectUpToDate());
    stopAndExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Vehicles, DemoBenchHeadless,
    ::testing::Values(
        BenchCase{"volvo", DemoVehicle::volvo, "YV1XZK9V0P2012345", {"Battery SoH: 90"}, false},
        BenchCase{"mercedes", DemoVehicle::mercedes, "W1K2970BENCH00001", {"Battery SoH: 90.5", "Voltage: 393"}, true},
        BenchCase{"renault", DemoVehicle::renault, "VF1MEGANE0BENCH01", {}, false}),
    [](const ::testing::TestParamInfo<BenchCase>& bench) { return std::string(bench.param.name); });

} // namespace
} // namespace kelvara

// The program's folders go to a temporary home, set before the toolkit first reads them; the
// application is the program's own, made as kelvara_desktop makes it.
int main(int argc, char** argv) {
    kelvara::test::keepOpenSslUntilThreadsEnd();
    const kelvara::test::TempDir home;
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((home / "data").string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home / "config").string()));
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((home / "cache").string()));
    const std::unique_ptr<QApplication> application(kelvara::createDesktopApplication(argc, argv));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
