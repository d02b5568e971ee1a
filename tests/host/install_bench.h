#pragma once

#include "core/atomic_file.h"
#include "host/update_install_mode.h"
#include "kit/temp_dir.h"
#include "platform/test_package.h"
#include "platform/test_signing_key.h"

#include <unistd.h>

#include <filesystem>
#include <string>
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
/// install it keeps its arguments, the bytes it was given, the mode and owner of their folder and
/// its limits, and marks its end; it runs the file `before`, if any, first. Its audit prints the
/// file `audit`; a configure run is recorded.
struct InstallBench {
    InstallBench() {
        std::filesystem::create_directory(records);
        const std::string r = "'" + records.string() + "'";
        writeFileAtomically(dpkg,
                            "#!/bin/sh\n"
                            "case \"$1\" in\n"
                            "--audit) cat " +
                                r +
                                "/audit 2>/dev/null; exit 0;;\n"
                                "--configure) printf '%s\\n' \"$@\" > " +
                                r +
                                "/configured; "
                                "exit $(cat " +
                                r +
                                "/configure-exit 2>/dev/null || echo 0);;\n"
                                "esac\n"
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
                                "echo whole > " +
                                r +
                                "/done\n"
                                "exit $(cat " +
                                r + "/exit 2>/dev/null || echo 0)\n",
                            0755);
        writeFileAtomically(userPackage, signedPackage.toStdString(), 0600);
        options.dpkg = dpkg.string();
        options.stagingParent = staging.path();
        options.publicKeyBase64 = key.publicKeyBase64();
        options.runningBuildVersion = "0.2.15.17";
        options.logFile = tools / "install.log";
        options.callerUid = ::geteuid();
    }

    std::vector<std::string> arguments() const { return updateInstallArguments(request); }

    bool dpkgRan() const { return std::filesystem::exists(records / "arguments"); }
    bool dpkgFinished() const { return std::filesystem::exists(records / "done"); }
    /// Steps for the stand-in to take before its install, in sh.
    void beforeInstall(const std::string& steps) const { writeFileAtomically(records / "before", steps + "\n"); }

    test::TempDir user;
    test::TempDir staging;
    test::TempDir tools;
    std::filesystem::path records{tools / "records"};
    std::filesystem::path dpkg{tools / "dpkg"};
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
