// The demonstration bench: starts the local cloud on its emulators and a simulated vehicle behind
// a network namespace, prints the demo account, runs the program's window against them in this
// process, and ends everything it started when the window closes, on Ctrl+C, or when the X server
// goes away.
#include "core/deployment_settings.h"
#include "demo/demo_bench.h"
#include "host/app_library.h"
#include "host/host_window.h"
#include "host/vehicle_network_mode.h"
#include "kelvara_build_paths.h"

#include <QApplication>
#include <QTimer>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::atomic<int> stopSignal{0};

void requestStop(int number) {
    stopSignal = number;
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(number, &action, nullptr);
    }
}

/// The bench that runs, for the exit handler: when the X server goes away, Qt ends the process
/// with exit(), which runs no destructor on the stack, only the handlers registered with atexit.
kelvara::DemoBench* runningBench = nullptr;

void stopRunningBench() {
    if (runningBench) {
        std::cout << "bench: the program is ending; stopping" << std::endl;
        runningBench->stop();
    }
}

/// Lets the exit handler stop `bench` while it lives. Registered once the bench has started, so
/// the handler runs before the destructors of everything the start made.
class BenchStopAtExit {
public:
    explicit BenchStopAtExit(kelvara::DemoBench& bench) {
        runningBench = &bench;
        std::atexit(stopRunningBench);
    }
    ~BenchStopAtExit() { runningBench = nullptr; }
    BenchStopAtExit(const BenchStopAtExit&) = delete;
    BenchStopAtExit& operator=(const BenchStopAtExit&) = delete;
};

std::filesystem::path programFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

constexpr const char* kUsage = "usage: kelvara_demo_bench [--vehicle volvo|mercedes|renault]\n";

void printBanner(const kelvara::DemoBench& bench) {
    const kelvara::DemoAccount& account = bench.account();
    std::cout << "\nKelvara demonstration bench\n"
              << "  local cloud       " << bench.cloudOrigin() << "\n"
              << "  simulated vehicle " << bench.link()->vehicleAddress() << " behind the adapter "
              << bench.link()->adapterName() << "\n"
              << "  deployment        " << bench.deploymentFile().string() << "\n\n"
              << "Sign in with\n"
              << "  e-mail    " << account.email << "\n"
              << "  password  " << account.password << "\n"
              << "  (the account holds " << account.voucherBalance << " test vouchers)\n\n"
              << "On the test page choose the vehicle manually: " << bench.vehicleChoice() << "; then "
              << bench.nextSteps() << ".\n"
              << "Close the window or press Ctrl+C to stop the bench." << std::endl;
}

/// Runs the program's window, as kelvara_desktop runs it, until it closes or a stop is asked for.
int runWindow(QApplication& application, const kelvara::DemoBench& bench) {
    qputenv(kelvara::DeploymentSettings::kEnvironmentVariable,
            QByteArray::fromStdString(bench.deploymentFile().string()));
    kelvara::HostWindow window;
    kelvara::runDesktopApplication(window.content(), [&window] { window.showContent(); });
    // A signal handler may only set the flag; the event loop looks at it.
    QTimer stopWatch;
    QObject::connect(&stopWatch, &QTimer::timeout, &application, [&window] {
        if (stopSignal != 0) {
            window.close();
            QCoreApplication::quit();
        }
    });
    stopWatch.start(100ms);
    return application.exec();
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // The window's adapter preparation starts this program again, elevated, in that mode.
    if (kelvara::isVehicleNetworkMode(arguments)) {
        return kelvara::runVehicleNetworkMode(arguments, std::cout);
    }
    kelvara::DemoVehicle vehicle = kelvara::DemoVehicle::volvo;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--vehicle" && i + 1 < arguments.size()) {
            const auto parsed = kelvara::parseDemoVehicle(arguments[++i]);
            if (!parsed) {
                std::cerr << "kelvara_demo_bench: unknown vehicle '" << arguments[i] << "'\n" << kUsage;
                return 2;
            }
            vehicle = *parsed;
        } else if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "kelvara_demo_bench: unknown argument '" << argument << "'\n" << kUsage;
            return 2;
        }
    }
    installStopHandlers();
    const std::filesystem::path programs = programFolder();
    const std::unique_ptr<QApplication> application(kelvara::createDesktopApplication(argc, argv));
    try {
        kelvara::DemoBench bench(
            {.vehicle = vehicle,
             .programs = programs,
             .scenarios = programs / "data" / "assets" / "sim",
             .emulators = std::filesystem::path(KELVARA_SOURCE_DIR) / "tools" / "emulators",
             .progress = [](const std::string& step) { std::cout << "bench: " << step << std::endl; },
             .stopRequested = [] { return stopSignal != 0; }});
        const BenchStopAtExit stopAtExit(bench);
        printBanner(bench);
        const int code = runWindow(*application, bench);
        std::cout << "bench: stopping" << std::endl;
        bench.stop();
        std::cout << "bench: stopped; its processes, network namespace and temporary folder are gone" << std::endl;
        return stopSignal != 0 ? 128 + stopSignal : code;
    } catch (const std::exception& error) {
        std::cerr << "kelvara_demo_bench: " << error.what() << std::endl;
        return 1;
    }
}
