#pragma once

#include "app/shell_state.h"
#include "app/rapid_test_page_services.h"
#include "core/deployment_settings.h"
#include "models/vehicle_catalogue.h"
#include "session/profile_repository.h"
#include "protocol/network/diagnostic_network_interface.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvara {

class AuthSessionService;
class DiagnosticUploadService;
class LoggerService;
class ReportService;
class ScanController;
class SoftwareUpdates;
class RapidTestPageController;

/// What the main window is given besides the account session; the program passes the process's
/// own, tests their fakes.
struct ShellServices {
    SoftwareUpdates* updates{nullptr};
    InventoryOperation inventory{};
    std::filesystem::path dataFolder{}; ///< holds assets/ (profiles, vehicle catalogue, logo)
    DeploymentSettings deployment{};
    RapidTestPageServices testPage{};
};

/// The main window's logic: owns the services the window works with, holds its state and runs
/// every user operation through one action runner, which brackets the operation with a host
/// update activity, logs and stores its failure for the screen area it belongs to and asks the
/// view to bring that area into view. Lives while the window is shown; `dispose` ends it.
class ShellController final : public QObject {
    Q_OBJECT
public:
    using Operation = std::function<QCoro::Task<>()>;

    ShellController(AuthSessionService& account, ShellServices services, QObject* parent = nullptr);
    ~ShellController() override;
    Q_DISABLE_COPY_MOVE(ShellController)

    const ShellState& state() const { return m_state; }
    ScanController& scan() { return *m_scan; }
    AuthSessionService& account() { return m_account; }
    SoftwareUpdates& updates() { return *m_services.updates; }
    /// None when the logger knows no support folder.
    const std::shared_ptr<DiagnosticUploadService>& uploads() const { return m_uploads; }
    /// Asks the upload queue, when there is one, to upload what is pending once nothing is busy.
    void retryUploads();
    const std::shared_ptr<ReportService>& reports() const { return m_reports; }
    const ShellServices& services() const { return m_services; }
    VehicleCatalogue& catalogue() { return m_catalogue; }
    RapidTestPageController& testPage() { return *m_testPage; }
    /// The test controller or the action runner is at work.
    bool windowBusy() const;

    /// Runs one user operation; completes normally whatever the operation did.
    [[nodiscard]] QCoro::Task<> action(Operation operation, std::string area = shell_area::kPage);
    void navigate(ShellPage page);
    /// An interactive update check, outside the action runner and not awaited.
    void checkForUpdates();
    void signOut();
    /// Shows a transient message in the window.
    void message(const QString& text);
    /// The confirmed report of the current reading (none after a reset); it decides the host's
    /// unsaved-test flag.
    void setReportResult(std::optional<Json> result);
    void setSupportResult(std::string reference, std::string message);

    /// Loads the catalogue, the profiles, the adapters and the last used adapter.
    [[nodiscard]] QCoro::Task<> initialize();

    /// The window stops being shown: stops the test controller and tells the host that no
    /// unsaved test remains. Later state changes are dropped.
    void dispose();
    bool isShown() const { return !m_disposed; }

    /// One state change: applies `apply` and tells the views; dropped once disposed.
    template <typename Change>
    void change(Change&& apply) {
        if (m_disposed) {
            return;
        }
        apply(m_state);
        emit stateChanged();
    }
    /// Brings an area's panel into view (the test panel focused), or the top for an area without one.
    void bringIntoView(const std::string& area);

signals:
    void stateChanged();
    /// Bring the panel with object name `areaKey` into view, focusing the test panel when asked.
    void revealRequested(const QString& areaKey, bool focusTestPanel);
    void scrollToTopRequested();
    void messageRequested(const QString& text);

private:
    /// Everything `dispose` does but telling the host: the destructor's part, since a window
    /// destroyed with the program has no event loop left to carry a call to the host.
    void stop();
    [[nodiscard]] static QCoro::Task<> guardedOperation(QPointer<ShellController> self, Operation operation,
                                                        SoftwareUpdates* updates);
    void startUploads();
    /// `logger` is the process's `LoggerService::shared()`, which lives until the process ends.
    [[nodiscard]] static QCoro::Task<> startQueue(std::shared_ptr<DiagnosticUploadService> uploads,
                                                  LoggerService& logger);
    void reportFailure(const std::exception_ptr& failure, const std::string& area);
    bool unsavedTest() const;

    AuthSessionService& m_account;
    ShellServices m_services;
    std::unique_ptr<ScanController> m_scan;
    std::shared_ptr<DiagnosticUploadService> m_uploads;
    std::shared_ptr<ReportService> m_reports;
    std::unique_ptr<RapidTestPageController> m_testPage;
    ProfileRepository m_profileRepository;
    VehicleCatalogue m_catalogue;
    ShellState m_state;
    bool m_disposed{false};
};

} // namespace kelvara
