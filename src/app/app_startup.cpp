#include "app/app_startup.h"

#include "app/kelvara_application.h"
#include "app/root_view.h"
#include "journal/logger_service.h"
#include "platform/http/http_client.h"
#include "platform/update/software_updates.h"

#include <QPointer>
#include <QVBoxLayout>

namespace kelvara {
namespace {

void startLoggerFailed(LoggerService& logger, std::exception_ptr failure) {
    // Logged first: a failed write replaces the storage text with its own, and the text the
    // customer messages recognise must be the one that stays.
    logger.logger().e("Logger initialization failed", std::move(failure));
    logger.setStorageError(kStorageInitializationFailed);
}

void installToolkitErrorHandler(KelvaraApplication* application, LoggerService& logger) {
    if (application) {
        application->setToolkitErrorHandler(
            [&logger](std::exception_ptr error) { logger.logger().e("UI toolkit error", std::move(error)); });
    }
}

RootView* showRootView(QWidget& window, AuthSessionService& account, ShellServices services) {
    auto* layout = window.layout();
    if (!layout) {
        layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    auto* root = new RootView(account, std::move(services), &window);
    layout->addWidget(root);
    return root;
}

} // namespace

void trustDeploymentCertificates(const DeploymentSettings& deployment, LoggerService& logger) {
    const Json* pem = deployment.find(DeploymentSettings::kTrustedCertificatesSetting);
    if (!pem) {
        return;
    }
    try {
        trustCertificatesInProcess(pem->is_string() ? pem->get<std::string>() : std::string());
    } catch (const std::exception& error) {
        logger.logger().w(std::string("Deployment setting ") + DeploymentSettings::kTrustedCertificatesSetting +
                          " ignored: " + error.what());
    }
}

[[nodiscard]] QCoro::Task<RootView*> startDesktop(DesktopStartup startup, QWidget* window) {
    const QPointer<QWidget> target(window);
    auto updatesInitializeTask = startup.updates->initialize();
    co_await std::move(updatesInitializeTask);
    LoggerService& logger = *startup.logger;
    std::exception_ptr loggerFailure;
    try {
        auto loggerInitializeTask = logger.initialize();
        co_await std::move(loggerInitializeTask);
    } catch (...) {
        loggerFailure = std::current_exception();
    }
    if (loggerFailure) {
        startLoggerFailed(logger, loggerFailure);
    }
    installToolkitErrorHandler(startup.application, logger);
    // The logger's start routed failures of detached work to its F line, also when it failed.
    AuthSessionService& account = startup.createAccount(logger);
    if (!target) {
        co_return nullptr;
    }
    co_return showRootView(*target, account, std::move(startup.shellServices));
}

} // namespace kelvara
