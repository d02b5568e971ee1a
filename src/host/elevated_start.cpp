#include "host/elevated_start.h"

#include "host/elevated_result.h"
#include "host/update_install_mode.h"
#include "host/vehicle_network_mode.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace kelvara {
namespace {

constexpr char kRefusedText[] =
    "Kelvara Desktop runs with administrator rights only to prepare the vehicle network adapter or to "
    "install its update. Start it as a normal user, not as root and not through pkexec.";

bool isQtVariable(std::string_view name) {
    return name.substr(0, 2) == "QT" || name.substr(0, 3) == "QML";
}

} // namespace

bool isElevatedStart() {
    return ::geteuid() == 0 || std::getenv("PKEXEC_UID") != nullptr;
}

bool isElevatedMode(const std::vector<std::string>& arguments) {
    return isVehicleNetworkMode(arguments) || isUpdateInstallMode(arguments);
}

void removeQtEnvironment() {
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (isQtVariable(name)) {
            names.emplace_back(name);
        }
    }
    for (const auto& name : names) {
        ::unsetenv(name.c_str());
    }
}

void resetInheritedProcessState() {
    ::umask(022);
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            ::signal(number, SIG_DFL); // fails harmlessly for the numbers no signal has
        }
    }
    // Once approved, a mode runs to its end and takes back or removes what it made: a terminal's
    // interrupt, hang-up or stop, or a reader of its output that went away, cannot leave it half
    // done. The network mode catches SIGINT, SIGHUP and SIGTERM itself to end early and cleanly.
    for (const int number : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
        ::signal(number, SIG_IGN);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit unlimited{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY};
    for (const int limit : {RLIMIT_FSIZE, RLIMIT_CPU}) {
        ::setrlimit(limit, &unlimited); // root may raise a limit the caller lowered
    }
}

int runElevatedModes(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& messages) {
    removeQtEnvironment();
    if (isVehicleNetworkMode(arguments)) {
        return runVehicleNetworkMode(arguments, out);
    }
    if (isUpdateInstallMode(arguments)) {
        return runUpdateInstallMode(arguments, out, messages);
    }
    messages << kRefusedText << '\n' << std::flush;
    return reportElevatedResult(out, kElevatedStartRefused);
}

} // namespace kelvara
