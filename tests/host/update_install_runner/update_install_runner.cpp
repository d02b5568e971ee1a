// update_install_runner <dpkg> <copy folder> <public key> <running version> <log file> --install-update ...
//
// Started by the tests as root with PKEXEC_UID naming the caller, it does what the elevated
// program does before its install (the inherited state reset, the caller's streams) and then runs
// the install mode with the given stand-ins; the caller comes from PKEXEC_UID as in the program.
#include "host/caller_stream.h"
#include "host/elevated_start.h"
#include "host/update_install_mode.h"

#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    constexpr int kFirstModeArgument = 6;
    if (argc < kFirstModeArgument) {
        return 2;
    }
    const auto unsetLimit = kelvara::resetInheritedProcessState();
    kelvara::CallerStream out(STDOUT_FILENO);
    kelvara::CallerStream messages(STDERR_FILENO);
    if (unsetLimit) {
        return kelvara::refuseUnsetLimit(*unsetLimit, out, messages);
    }
    auto options = kelvara::UpdateInstallOptions::ofThisBuild();
    options.dpkg = argv[1];
    options.stagingParent = argv[2];
    options.publicKeyBase64 = argv[3];
    options.runningBuildVersion = argv[4];
    options.logFile = argv[5];
    const std::vector<std::string> arguments(argv + kFirstModeArgument, argv + argc);
    return kelvara::runUpdateInstallMode(arguments, out, messages, options);
}
