#include "host/elevated_start.h"

#include "host/elevated_result.h"
#include "host/update_install_mode.h"
#include "host/vehicle_network_mode.h"

#include <unistd.h>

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
