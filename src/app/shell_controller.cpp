#include "app/shell_controller.h"

#include "app/customer_presentation.h"
#include "cloud/report_diagnostics.h"
#include "cloud/diagnostic_upload_service.h"
#include "cloud/report_service.h"
#include "app/rapid_test_page_controller.h"
#include "cloud/auth_session_service.h"
#include "cloud/mercedes_company_credentials.h"
#include "core/async.h"
#include "core/error.h"
#include "core/preference_store.h"
#include "journal/logger_service.h"
#include "platform/update/software_updates.h"
#include "session/scan_controller.h"

namespace kelvara {
namespace {

/// The company authorization client of one Mercedes-Benz run, with the signed-in user's token.
CompanyCredentialsFactory companyCredentialsFactory(AuthSessionService& account, DeploymentSettings deployment) {
    return [&account, deployment](MercedesCompanyContext context) -> std::shared_ptr<MercedesCompanyAuthorization> {
        MercedesCompanyOptions options;
        options.origin = MercedesCompanyOptions::originFrom(deployment);
        return std::make_shared<MercedesCompanyCredentials>(
            std::move(context), [&account] { return account.idToken(); }, std::move(options));
    };
}

/// The adapter that last reached a vehicle. It only preselects a connection, so a setting that
/// cannot be read is logged and ignored rather than keeping the window from loading.
std::optional<std::string> lastAdapterPreference(LoggerService& logger) {
    try {
        return PreferenceStore::program().text(kLastVehicleAdapterPreference);
    } catch (const std::exception& failure) {
        logger.logger().w("The remembered vehicle adapter was ignored",
                          Json{{"preference", kLastVehicleAdapterPreference}, {"reason", failure.what()}});
        return std::nullopt;
    }
}

/// Writes a part's warnings to app.log as W lines.
auto warningsTo(LoggerService& logger) {
    return [&logger](std::string_view message, const Json& data) { logger.logger().w(message, data); };
}

} // namespace

ShellController::ShellController(AuthSessionService& account, ShellServices services, QObject* parent)
    : QObject(parent), m_account(account), m_services(std::move(services)),
      m_profileRepository(m_services.dataFolder, ProfileRepository::readOverridePreference,
                          warningsTo(account.logger())),
      m_catalogue(m_services.dataFolder / "assets" / "vehicle_catalogue.json", localToday,
                  warningsTo(account.logger())) {
    LoggerService& logger = m_account.logger();
    logger.bindOwner(DiagnosticOwner{m_account.email(), m_account.companyName(), m_account.locale()});
    m_scan = std::make_unique<ScanController>(logger, companyCredentialsFactory(m_account, m_services.deployment));
    startUploads();
    m_reports = ReportService::create(m_account, reportDiagnosticsOf(m_uploads), m_services.deployment);
    m_state.market = lookupMarketFor(m_account.locale());
    connect(m_scan.get(), &ScanController::changed, this, &ShellController::stateChanged);
    m_testPage = std::make_unique<RapidTestPageController>(*this);
    detach(initialize());
}

ShellController::~ShellController() {
    stop();
}

void ShellController::dispose() {
    if (m_disposed) {
        return;
    }
    stop();
    detach(m_services.updates->setUnsavedTest(false));
}

void ShellController::stop() {
    if (m_disposed) {
        return;
    }
    m_testPage->dispose();
    m_disposed = true;
    m_scan->dispose();
    if (m_uploads) {
        disconnect(m_uploads.get(), nullptr, this, nullptr);
        m_uploads->dispose();
    }
}

void ShellController::startUploads() {
    LoggerService& logger = m_account.logger();
    if (!logger.supportDirectory()) {
        return; // without a diagnostics folder every use of the queue is skipped
    }
    // No upload while the vehicle is being reached or read: from the connection check to the
    // attempt's end, not only while the scan runs.
    const auto busy = [this] {
        return m_scan->state().busy || m_state.testPage.testInProgress || m_state.testPage.connectionCheckRunning;
    };
    m_uploads = DiagnosticUploadService::create(busy, logger, m_account,
                                                makeAccountDiagnosticStorage(m_account, m_services.deployment));
    connect(m_uploads.get(), &DiagnosticUploadService::changed, this, &ShellController::stateChanged);
    detach(startQueue(m_uploads, logger));
}

QCoro::Task<> ShellController::startQueue(std::shared_ptr<DiagnosticUploadService> uploads, LoggerService& logger) {
    try {
        auto startTask = uploads->start();
        co_await std::move(startTask);
    } catch (...) {
        logger.logger().w("Diagnostic queue startup failed", std::nullopt, std::current_exception());
    }
}

void ShellController::retryUploads() {
    if (m_uploads) {
        m_uploads->retryInBackground();
    }
}

bool ShellController::windowBusy() const {
    return shellFrameView(m_state, m_scan->state().busy).windowBusy;
}

QCoro::Task<> ShellController::initialize() {
    const QPointer<ShellController> self(this);
    try {
        auto catalogueLoadTask = m_catalogue.load();
        co_await std::move(catalogueLoadTask);
        if (!self) {
            co_return;
        }
        auto profilesLoadTask = m_profileRepository.load();
        auto profiles = co_await std::move(profilesLoadTask);
        if (!self) {
            co_return;
        }
        auto inventoryTask = m_services.inventory();
        auto adapters = co_await std::move(inventoryTask);
        if (!self) {
            co_return;
        }
        auto lastAdapter = lastAdapterPreference(m_account.logger());
        change([&](ShellState& state) {
            state.profiles = std::move(profiles);
            state.adapters = std::move(adapters);
            state.lastAdapter = std::move(lastAdapter);
            state.loading = false;
        });
        m_testPage->chooseVehicle();
    } catch (...) {
        if (self) {
            m_account.logger().logger().w("The test page could not load its vehicles and adapters", std::nullopt,
                                          std::current_exception());
            ErrorRecord failure = errorRecord(std::current_exception());
            change([&](ShellState& state) {
                state.actionError = std::move(failure);
                state.loading = false;
            });
        }
    }
}

QCoro::Task<> ShellController::action(Operation operation, std::string area) {
    const QPointer<ShellController> self(this);
    SoftwareUpdates* updates = m_services.updates;
    change([&](ShellState& state) {
        state.busy = true;
        state.actionError.reset();
        state.area = area;
    });
    std::exception_ptr failure;
    // Bound to locals first: g++ 12 destroys a temporary made inside a co_await expression twice.
    std::function<QCoro::Task<>()> guarded = [self, operation, updates] {
        return guardedOperation(self, operation, updates);
    };
    try {
        auto run = updates->protect<void>(std::move(guarded));
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->m_disposed) {
        co_return; // the window is gone: its failure is dropped without a log line
    }
    std::exception_ptr reportingFailure;
    if (failure) {
        try {
            reportFailure(failure, area);
        } catch (...) {
            reportingFailure = std::current_exception();
        }
    }
    change([](ShellState& state) { state.busy = false; });
    if (reportingFailure) {
        std::rethrow_exception(reportingFailure);
    }
}

QCoro::Task<> ShellController::guardedOperation(QPointer<ShellController> self, Operation operation,
                                                SoftwareUpdates* updates) {
    std::exception_ptr failure;
    try {
        auto operationTask = operation();
        co_await std::move(operationTask);
    } catch (...) {
        failure = std::current_exception();
    }
    // The host learns of an unsaved result before the activity ends, on success and on failure;
    // a window that has gone told it already.
    if (self && !self->m_disposed) {
        const bool unsaved = self->unsavedTest();
        auto setUnsavedTestTask = updates->setUnsavedTest(unsaved);
        co_await std::move(setUnsavedTestTask);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool ShellController::unsavedTest() const {
    return hasUnsavedTest(m_scan->hasBatteryValues(), m_state.reportResult.has_value(), m_scan->state().cancelled);
}

void ShellController::reportFailure(const std::exception_ptr& failure, const std::string& area) {
    const auto& testId = m_testPage->testId();
    m_account.logger().logger().e("Application action failed", failure, std::nullopt,
                                  Json{{"test_id", testId ? Json(*testId) : Json(nullptr)}});
    if (area == shell_area::kTest) {
        const std::string text = testFailureMessage(failure, m_state.readingStarted,
                                                    m_scan->state().connectionEstablished);
        change([&](ShellState& state) { state.testFailure = text; });
    } else {
        ErrorRecord record = errorRecord(failure);
        change([&](ShellState& state) { state.actionError = std::move(record); });
    }
    bringIntoView(area);
}

void ShellController::bringIntoView(const std::string& area) {
    const RevealTarget target = revealTargetFor(area);
    if (target.areaKey) {
        emit revealRequested(QString::fromStdString(*target.areaKey), target.focusTestPanel);
    } else {
        emit scrollToTopRequested();
    }
}

void ShellController::navigate(ShellPage page) {
    m_account.logger().logger().i("Screen opened", Json{{"screen", std::string(screenName(page))}});
    change([page](ShellState& state) {
        state.page = page;
        state.actionError.reset();
    });
    if (!m_disposed) {
        emit scrollToTopRequested();
    }
}

void ShellController::checkForUpdates() {
    detach(m_services.updates->check(false));
}

void ShellController::signOut() {
    AuthSessionService& account = m_account;
    detach(action([&account] { return account.signOut(); }, shell_area::kPage));
}

void ShellController::setReportResult(std::optional<Json> result) {
    change([&](ShellState& state) { state.reportResult = std::move(result); });
}

void ShellController::setSupportResult(std::string reference, std::string message) {
    change([&](ShellState& state) {
        state.testPage.supportReference = std::move(reference);
        state.testPage.supportMessage = std::move(message);
    });
}

void ShellController::message(const QString& text) {
    if (!m_disposed) {
        emit messageRequested(text);
    }
}

} // namespace kelvara
