// update_install_runner <dpkg> <copy folder> <public key> <running version> <log file> <outcome record>
//                       <service manager mark> <systemd-run> --install-update ...
//
// Started by the tests as root with PKEXEC_UID naming the caller, it does what the elevated
// program does before its install (the inherited state reset, the caller's streams) and then runs
// the install mode with the given stand-ins; the caller comes from PKEXEC_UID as in the program.
// The install starts it again, with the same stand-ins, for dpkg's run on the verified copy.
#include "host/caller_stream.h"
#include "host/elevated_start.h"
#include "host/update_install_mode.h"

#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    constexpr int kFirstModeArgument = 9;
    if (argc < kFirstModeArgument) {
        return 2;
    }
    const auto unsetSetting = kelvara::resetInheritedProcessState();
    kelvara::CallerStream out(STDOUT_FILENO);
    kelvara::CallerStream messages(STDERR_FILENO);
    if (unsetSetting) {
        return kelvara::refuseUnsetSetting(*unsetSetting, out, messages);
    }
    auto options = kelvara::UpdateInstallOptions::ofThisBuild();
    options.dpkg = argv[1];
    options.stagingParent = argv[2];
    options.publicKeyBase64 = argv[3];
    options.runningBuildVersion = argv[4];
    options.logFile = argv[5];
    options.outcomeRecord = argv[6];
    options.serviceManagerMark = argv[7];
    options.systemdRun = argv[8];
    options.verifiedCopyInstaller.assign(argv, argv + kFirstModeArgument);
    const std::vector<std::string> arguments(argv + kFirstModeArgument, argv + argc);
    if (kelvara::isVerifiedInstallMode(arguments)) {
        return kelvara::runVerifiedInstallMode(arguments, out, messages, options);
    }
    return kelvara::runUpdateInstallMode(arguments, out, messages, options);
}
