#pragma once

#include "app/shell_controller.h"

#include <qcoro/qcorotask.h>

#include <functional>

class QWidget;

namespace kelvara {

class AuthSessionService;
class KelvaraApplication;
class LoggerService;
class RootView;
class SoftwareUpdates;

/// The storage text that the start-up leaves when the logger cannot start.
inline constexpr const char* kStorageInitializationFailed = "Diagnostic storage could not be initialized.";

/// The process-wide parts the start-up brings up; the program passes its single instances.
struct DesktopStartup {
    SoftwareUpdates* updates{nullptr};
    LoggerService* logger{nullptr};
    KelvaraApplication* application{nullptr}; ///< receives the toolkit-error handler
    /// Makes the one account session of the process with the started logger.
    std::function<AuthSessionService&(LoggerService&)> createAccount{};
    ShellServices shellServices{};
};

/// Trusts the deployment's `trustedCertificates` for every HTTPS client made from now on; an
/// unreadable setting is logged as a warning naming it and skipped, so the program still starts.
void trustDeploymentCertificates(const DeploymentSettings& deployment, LoggerService& logger);

/// Starts the update client and the logger (a logger failure leaves the storage text and goes
/// on), installs the toolkit-error handler, makes the account session and puts the root view into
/// `window`, which it returns.
[[nodiscard]] QCoro::Task<RootView*> startDesktop(DesktopStartup startup, QWidget* window);

} // namespace kelvara
