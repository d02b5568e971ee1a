#pragma once

#include "core/atomic_file.h"
#include "host/update_install_mode.h"
#include "host/update_outcome_record.h"
#include "kelvara_build_paths.h"
#include "kit/temp_dir.h"
#include "platform/test_package.h"
#include "platform/test_signing_key.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvara::test {

/// The update 0.2.16.18 of this program, built once: dpkg-deb takes a while.
inline const QByteArray& updatePackage() {
    static const QByteArray package = test::buildTestPackage();
    return package;
}

/// The copy folders below `staging` (the copies' lock file beside them stays).
inline std::vector<std::string> copyFoldersIn(const std::filesystem::path& staging) {
    std::vector<std::string> folders;
    for (const auto& name : test::entryNames(staging)) {
        if (name.rfind("kelvara-update-", 0) == 0) {
            folders.push_back(name);
        }
    }
    return folders;
}

/// A user's downloaded update beside an install with a recording stand-in for dpkg: for an
/// install it keeps its arguments, the bytes it was given, the mode and owner of their folder, its
/// limits and how the kernel treats it, and marks its end; it runs the file `before`, if any,
/// first. Any other call of it is recorded in `other-calls`. The verified copy's install runs
/// through the elevated program's runner; where a test makes `serviceManagerMark`, through a
/// recording stand-in for systemd-run that runs the service's command in a session of its own
/// with a service's environment, or fails to start it when `systemd-run-fails` exists.
struct InstallBench {
    InstallBench() {
        std::filesystem::create_directory(records);
        const std::string r = "'" + records.string() + "'";
        writeFileAtomically(dpkg,
                            "#!/bin/sh\n"
                            "[ \"$1\" = -i ] || { printf '%s\\n' \"$*\" >> " +
                                r +
                                "/other-calls; exit 0; }\n"
                                "echo $$ > " +
                                r +
                                "/pid\n"
                                "[ -f " +
                                r + "/before ] && . " + r +
                                "/before\n"
                                "printf '%s\\n' \"$@\" > " +
                                r +
                                "/arguments\n"
                                "cp -- \"$2\" " +
                                r +
                                "/package\n"
                                "stat -c '%a %u' -- \"${2%/*}\" > " +
                                r +
                                "/folder\n"
                                "cat /proc/$$/limits > " +
                                r +
                                "/limits\n"
                                "cat /proc/$$/stat > " +
                                r +
                                "/stat\n"
                                "cat /proc/$$/status > " +
                                r +
                                "/status\n"
                                "cat /proc/$$/oom_score_adj > " +
                                r +
                                "/oom_score_adj\n"
                                "ionice -p $$ > " +
                                r +
                                "/ionice\n"
                                "echo whole > " +
                                r +
                                "/done\n"
                                "exit $(cat " +
                                r + "/exit 2>/dev/null || echo 0)\n",
                            0755);
        writeFileAtomically(systemdRun,
                            "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > " +
                                r +
                                "/systemd-run\n"
                                "if [ -f " +
                                r +
                                "/systemd-run-fails ]; then\n"
                                "  echo 'Failed to start transient service unit: Access denied' >&2; exit 1\n"
                                "fi\n"
                                "while [ \"$1\" != -- ]; do shift; done; shift\n"
                                "exec env -i PATH=/usr/bin:/bin setsid --wait \"$@\" </dev/null >/dev/null 2>&1\n",
                            0755);
        writeFileAtomically(userPackage, signedPackage.toStdString(), 0600);
        options.dpkg = dpkg.string();
        options.stagingParent = staging.path();
        options.publicKeyBase64 = key.publicKeyBase64();
        options.runningBuildVersion = "0.2.15.17";
        options.logFile = tools / "install.log";
        options.outcomeRecord = tools / "outcome" / "update-outcome.json";
        options.serviceManagerMark = tools / "systemd-system";
        options.systemdRun = systemdRun.string();
        options.callerUid = ::geteuid();
        options.verifiedCopyInstaller = runnerCommand();
    }

    /// The elevated program's runner with this bench's stand-ins, before the mode's arguments.
    std::vector<std::string> runnerCommand() const {
        return {KELVARA_UPDATE_INSTALL_RUNNER,
                options.dpkg,
                options.stagingParent.string(),
                options.publicKeyBase64,
                options.runningBuildVersion,
                options.logFile.string(),
                options.outcomeRecord.string(),
                options.serviceManagerMark.string(),
                options.systemdRun};
    }

    std::vector<std::string> arguments() const { return updateInstallArguments(request); }

    bool dpkgRan() const { return std::filesystem::exists(records / "arguments"); }
    bool dpkgFinished() const { return std::filesystem::exists(records / "done"); }
    /// Steps for the stand-in to take before its install, in sh.
    void beforeInstall(const std::string& steps) const { writeFileAtomically(records / "before", steps + "\n"); }
    /// Has the stand-in wait, before its install, until `releaseDpkg`.
    void holdDpkg() const { beforeInstall("while [ ! -f " + (records / "go").string() + " ]; do sleep 0.01; done"); }
    void releaseDpkg() const { writeFileAtomically(records / "go", ""); }
    /// The outcome recorded for the window once one is there, within `limit`.
    std::optional<UpdateOutcomeRecord> awaitRecord(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (const auto record = readUpdateOutcomeRecord(options.outcomeRecord)) {
                return record;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    test::TempDir user;
    test::TempDir staging;
    test::TempDir tools;
    std::filesystem::path records{tools / "records"};
    std::filesystem::path dpkg{tools / "dpkg"};
    std::filesystem::path systemdRun{tools / "systemd-run"};
    test::TestSigningKey key;
    QByteArray signedPackage{updatePackage()};
    std::filesystem::path userPackage{user / "kelvara-update-0.2.16.18.deb"};
    UpdateInstallRequest request{.packagePath = userPackage.string(),
                                 .signatureBase64 = key.sign(signedPackage),
                                 .packageName = ExpectedPackage::ofThisBuild().name,
                                 .version = "0.2.16.18",
                                 .architecture = ExpectedPackage::ofThisBuild().architecture};
    UpdateInstallOptions options;
};

} // namespace kelvara::test
