#include "app/app_entry.h"

#include "app/app_startup.h"
#include "app/kelvara_application.h"
#include "app/kelvara_theme.h"
#include "app/root_view.h"
#include "cloud/auth_session_service.h"
#include "core/async.h"
#include "core/deployment_settings.h"
#include "journal/logger_service.h"
#include "platform/app_data.h"
#include "platform/update/software_updates.h"
#include "protocol/network/network_inventory.h"
#include "protocol/network/network_inventory_linux.h"

namespace kelvara {
namespace {

/// The adapter inventory of the process, one for its lifetime: a listing may still be in flight
/// while it shuts down.
InventoryOperation processInventory(const DeploymentSettings& deployment) {
    static NetworkInventory* const inventory = new NetworkInventory(
        linuxInventorySource(LinuxInventoryOptions::forDeployment(deployment)));
    return [] { return inventory->list(); };
}

DesktopStartup processStartup() {
    const DeploymentSettings deployment = DeploymentSettings::load();
    SoftwareUpdates& updates = SoftwareUpdates::instance();
    LoggerService& logger = LoggerService::shared();
    updates.setLog([&logger](const std::string& line) { logger.logger().w(line); });
    return {.updates = &updates,
            .logger = &logger,
            .application = KelvaraApplication::instance(),
            // The one account session of the process; like the logger it lives until the process ends.
            .createAccount = [deployment](LoggerService& started) -> AuthSessionService& {
                // Here, because no HTTPS client exists yet and the logger that takes its warning has started.
                trustDeploymentCertificates(deployment, started);
                static auto* const account = new AuthSessionService(started, deployment);
                return *account;
            },
            .shellServices = {.updates = &updates,
                              .inventory = processInventory(deployment),
                              .dataFolder = applicationDataFolder(),
                              .deployment = deployment}};
}

[[nodiscard]] QCoro::Task<> startAndShow(QWidget* window, std::function<void()> contentReady) {
    auto starting = startDesktop(processStartup(), window);
    RootView* root = co_await std::move(starting);
    if (root) {
        contentReady();
    }
}

} // namespace

QApplication* createDesktopApplication(int& argc, char** argv) {
    auto* application = new KelvaraApplication(argc, argv);
    applyKelvaraTheme(*application);
    return application;
}

void runDesktopApplication(QWidget* window, std::function<void()> contentReady) {
    detach(startAndShow(window, std::move(contentReady)));
}

} // namespace kelvara
