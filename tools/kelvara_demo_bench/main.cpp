// The demonstration bench: starts the local cloud on its emulators and a simulated vehicle behind
// a network namespace, prints the demo account, runs the program's window against them, and ends
// everything it started when the window closes or on Ctrl+C.
#include "core/deployment_settings.h"
#include "demo/demo_bench.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::atomic<int> stopSignal{0};

void requestStop(int number) { stopSignal = number; }

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(number, &action, nullptr);
    }
}

std::filesystem::path programFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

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
              << "On the test page choose the vehicle manually: " << bench.vehicleChoice()
              << "; then start the test and generate the report.\n"
              << "Close the window or press Ctrl+C to stop the bench." << std::endl;
}

/// Runs the program's window until it closes or a stop is asked for; its exit code.
int runWindow(const kelvara::DemoBench& bench) {
    kelvara::ChildProcess window(kelvara::ChildOptions{
        .argv = {(programFolder() / "kelvara_desktop").string()},
        .environment = {{kelvara::DeploymentSettings::kEnvironmentVariable, bench.deploymentFile().string()}},
        .inheritOutput = true,
        .ownProcessGroup = true});
    // The user decides how long the window stays; the bench only watches for its end.
    while (stopSignal == 0 && window.running()) {
        std::this_thread::sleep_for(100ms);
    }
    window.terminate(5s);
    return window.waitForExit(1s);
}

} // namespace

int main(int argc, char** argv) {
    kelvara::DemoVehicle vehicle = kelvara::DemoVehicle::volvo;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--vehicle" && i + 1 < argc) {
            const auto parsed = kelvara::parseDemoVehicle(argv[++i]);
            if (!parsed) {
                std::cerr << "kelvara_demo_bench: unknown vehicle '" << argv[i] << "'\n" << kUsage;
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
    try {
        kelvara::DemoBench bench({.vehicle = vehicle,
                                  .programs = programs,
                                  .scenarios = programs / "data" / "assets" / "sim",
                                  .emulators = std::filesystem::path(KELVARA_SOURCE_DIR) / "tools" / "emulators",
                                  .progress = [](const std::string& step) { std::cout << "bench: " << step << std::endl; },
                                  .stopRequested = [] { return stopSignal != 0; }});
        printBanner(bench);
        const int code = runWindow(bench);
        std::cout << "bench: stopping" << std::endl;
        bench.stop();
        std::cout << "bench: stopped; its processes, network namespace and temporary folder are gone" << std::endl;
        return stopSignal != 0 ? 128 + stopSignal : code;
    } catch (const std::exception& error) {
        std::cerr << "kelvara_demo_bench: " << error.what() << std::endl;
        return 1;
    }
}
