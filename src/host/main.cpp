// The desktop program. With a network-preparation or update-install switch as its first argument
// it runs that mode without any window (no GUI plug-in is loaded) and exits with its code; otherwise it opens the
// main window and runs the application library in it until the window is closed.
#include "host/app_library.h"
#include "host/host_window.h"
#include "host/update_install_mode.h"
#include "host/vehicle_network_mode.h"

#include <QApplication>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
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
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (kelvara::isVehicleNetworkMode(arguments)) {
        return kelvara::runVehicleNetworkMode(arguments, std::cout);
    }
    if (kelvara::isUpdateInstallMode(arguments)) {
        return kelvara::runUpdateInstallMode(arguments, std::cout, std::cerr);
    }
    return runWindowMode(argc, argv);
}
