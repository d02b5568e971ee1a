// The desktop program. With a network-preparation switch as its first argument it runs that mode
// without any window (no GUI plug-in is loaded) and exits with its code; otherwise it opens the
// main window and runs the application library in it until the window is closed.
#include "host/host_window.h"

#include <QApplication>

#include <cerrno>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The entry points of the app library (libkelvara_app.so in data/, found through the program's
// run path), as app/app_entry.h declares them: the host does not include the application's
// headers, and C++ linkage turns any drift between the two into a link error.
namespace kelvara {
QApplication* createDesktopApplication(int& argc, char** argv);
void runDesktopApplication(QWidget* window, std::function<void()> contentReady);
} // namespace kelvara

namespace {

constexpr std::string_view kPrepareSwitch = "--prepare-vehicle-network";
constexpr std::string_view kCheckSwitch = "--check-vehicle-network";

bool isNetworkPreparationMode(const std::vector<std::string>& arguments) {
    return !arguments.empty() && (arguments.front() == kPrepareSwitch || arguments.front() == kCheckSwitch);
}

/// The network-preparation mode. It comes with the network preparation work; until it is in this
/// tree the mode answers "function not implemented" in its own result form (the code as the last
/// line of output, the exit status capped at 255).
int runNetworkPreparation(const std::vector<std::string>&) {
    constexpr int kSystemFailureBase = 1000;
    constexpr int code = kSystemFailureBase + ENOSYS;
    std::cout << code << '\n' << std::flush;
    return 255;
}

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
    if (isNetworkPreparationMode(arguments)) {
        return runNetworkPreparation(arguments);
    }
    return runWindowMode(argc, argv);
}
