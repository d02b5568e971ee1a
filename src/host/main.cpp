// The desktop program. Started elevated, or with a network-preparation or update-install switch
// as its first argument, it runs only that mode, without any window, Qt application or plug-in,
// and exits with its code. Started to await an update's install, it runs the elevated install
// and then starts again. Otherwise it opens the main window and runs the application library in
// it until the window is closed.
#include "host/app_library.h"
#include "host/caller_stream.h"
#include "host/elevated_start.h"
#include "host/host_window.h"
#include "host/update_relaunch.h"

#include <QApplication>
#include <QCoreApplication>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

int runWindowMode(int& argc, char** argv) {
    const std::unique_ptr<QApplication> application(kelvara::createDesktopApplication(argc, argv));
    // Destroyed before the application: the update channel first, then the application's screens.
    kelvara::HostWindow window;
    kelvara::runDesktopApplication(window.content(), [&window] { window.showContent(); });
    return application->exec();
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argc > 0 ? argv + 1 : argv, argv + argc);
    // Root runs only what polkit names: a window as root would take Qt's options and variables,
    // and with them plug-ins, from whoever started it.
    if (kelvara::isElevatedStart() || kelvara::isElevatedMode(arguments)) {
        const auto unsetSetting = kelvara::resetInheritedProcessState();
        kelvara::CallerStream out(STDOUT_FILENO);
        kelvara::CallerStream messages(STDERR_FILENO);
        return kelvara::runElevatedModes(arguments, out, messages, unsetSetting);
    }
    if (kelvara::isAwaitUpdateInstallMode(arguments)) {
        // Without a window or Qt application; the names only say where the user's settings are.
        const kelvara::SoftwareUpdateSettings names;
        QCoreApplication::setOrganizationName(QString::fromStdString(names.companyName));
        QCoreApplication::setApplicationName(QString::fromStdString(names.appName));
        return kelvara::runAwaitUpdateInstallMode(arguments);
    }
    return runWindowMode(argc, argv);
}
