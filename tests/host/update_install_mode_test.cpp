#include "host/update_install_mode.h"

#include "core/atomic_file.h"
#include "host/elevated_result.h"
#include "install_bench.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace kelvara {
namespace {

using test::copyFoldersIn;
using test::InstallBench;
using test::updatePackage;
using testing::HasSubstr;

TEST(UpdateInstall, installsTheVerifiedCopyFromARootOnlyFolderAndRemovesIt) {
    InstallBench bench;
    std::ostringstream messages;
    EXPECT_EQ(installUpdate(bench.arguments(), messages, bench.options).code, 0) << messages.str();
    ASSERT_TRUE(bench.dpkgRan()) << messages.str();
    const std::string arguments = readFile(bench.records / "arguments");
    EXPECT_THAT(arguments, testing::MatchesRegex("-i\n" + bench.staging.path().string() +
                                                 "/kelvara-update-[A-Za-z0-9]{6}/update\\.deb\n"));
    EXPECT_EQ(QByteArray::fromStdString(readFile(bench.records / "package")), bench.signedPackage);
    EXPECT_EQ(readFile(bench.records / "folder"), "700 " + std::to_string(::geteuid()) + "\n");
    EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty()) << "the copy is removed once dpkg has run";
    EXPECT_THAT(messages.str(), HasSubstr("The update 0.2.16.18 is installed."));
    EXPECT_THAT(readFile(bench.options.logFile), HasSubstr("The update 0.2.16.18 is installed."));
    struct stat log {};
    ASSERT_EQ(::stat(bench.options.logFile.c_str(), &log), 0);
    EXPECT_EQ(log.st_mode & 0777, 0600U) << "the install's log is root's alone";
}

TEST(UpdateInstall, refusesWhatWasNotVerifiedAndInstallsNothing) {
    struct Case {
        const char* name;
        std::function<void(InstallBench&)> change;
        UpdateInstallResult result;
        const char* text;
    };
    const auto swapPackage = [](InstallBench& bench) {
        // Another well-formed package of this program, put in place after the user's check.
        writeFileAtomically(bench.userPackage, test::buildTestPackage({.version = "0.2.17+19"}).toStdString());
    };
    const Case cases[] = {
        {"package swapped after the user's check", swapPackage, UpdateInstallResult::signatureRefused,
         "signature does not verify"},
        {"package and signature swapped",
         [&](InstallBench& bench) {
             swapPackage(bench);
             bench.request.signatureBase64 = test::TestSigningKey().sign(
                 QByteArray::fromStdString(readFile(bench.userPackage)));
         },
         UpdateInstallResult::signatureRefused, "signature does not verify"},
        {"package replaced by a symbolic link",
         [](InstallBench& bench) {
             const auto target = bench.user / "elsewhere.deb";
             std::filesystem::rename(bench.userPackage, target);
             std::filesystem::create_symlink(target, bench.userPackage);
         },
         UpdateInstallResult::unreadablePackage, "is a symbolic link"},
        {"a pipe where the package was",
         [](InstallBench& bench) {
             std::filesystem::remove(bench.userPackage);
             ASSERT_EQ(::mkfifo(bench.userPackage.c_str(), 0600), 0);
         },
         UpdateInstallResult::unreadablePackage, "is not a regular file"},
        {"no package", [](InstallBench& bench) { std::filesystem::remove(bench.userPackage); },
         UpdateInstallResult::unreadablePackage, "cannot be opened"},
        {"larger than the cap", [](InstallBench& bench) { bench.options.maxBytes = 1024; },
         UpdateInstallResult::unreadablePackage, "larger than 1024 bytes"},
        {"signed, but another version than announced", [](InstallBench& bench) { bench.request.version = "0.2.17.19"; },
         UpdateInstallResult::notAnnouncedUpdate, "is not the announced '0.2.17.19'"},
        {"signed, but not newer than this program",
         [](InstallBench& bench) { bench.options.runningBuildVersion = "0.2.16.18"; },
         UpdateInstallResult::notAnnouncedUpdate, "is not newer than this program's 0.2.16.18"},
        {"signed, but not a Debian package",
         [](InstallBench& bench) {
             writeFileAtomically(bench.userPackage, "not a package");
             bench.request.signatureBase64 = bench.key.sign("not a package");
         },
         UpdateInstallResult::notAnnouncedUpdate, "not a readable Debian package"},
        {"another program's name", [](InstallBench& bench) { bench.request.packageName = "libc6"; },
         UpdateInstallResult::badArguments, "arguments"},
        {"another architecture", [](InstallBench& bench) { bench.request.architecture = "armhf"; },
         UpdateInstallResult::badArguments, "arguments"},
        {"a relative path", [](InstallBench& bench) { bench.request.packagePath = "kelvara-update.deb"; },
         UpdateInstallResult::badArguments, "arguments"},
        {"a version that is no build version", [](InstallBench& bench) { bench.request.version = "0.2.16+18"; },
         UpdateInstallResult::badArguments, "arguments"},
        {"no update key in the program", [](InstallBench& bench) { bench.options.publicKeyBase64.clear(); },
         UpdateInstallResult::signatureRefused, "no update key"},
        {"a copy folder others may write",
         [](InstallBench& bench) { std::filesystem::permissions(bench.staging.path(), std::filesystem::perms::all); },
         UpdateInstallResult::badArguments, "may be written by others"},
        {"dpkg fails", [](InstallBench& bench) { writeFileAtomically(bench.records / "exit", "3"); },
         UpdateInstallResult::installFailed, "dpkg could not install the update (exit 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBench bench;
        c.change(bench);
        std::ostringstream messages;
        const auto outcome = installUpdate(bench.arguments(), messages, bench.options);
        EXPECT_EQ(outcome.code, static_cast<int>(c.result));
        EXPECT_THAT(outcome.text, HasSubstr(c.text));
        EXPECT_THAT(outcome.text, testing::StartsWith("The update was not installed: "));
        EXPECT_THAT(messages.str(), testing::EndsWith(outcome.text + "\n"));
        EXPECT_EQ(bench.dpkgRan(), c.result == UpdateInstallResult::installFailed);
        EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty()) << "no copy is left behind";
    }
}

// A shutdown's SIGTERM while dpkg runs ends dpkg with its group and removes the copy; the result
// says the install was stopped, so nobody takes it for a failed package.
TEST(UpdateInstall, aShutdownDuringDpkgEndsItAndLeavesNoCopy) {
    InstallBench bench;
    bench.beforeInstall("kill -TERM $PPID; sleep 60");
    std::ostringstream messages;
    const auto outcome = installUpdate(bench.arguments(), messages, bench.options);
    EXPECT_EQ(outcome.code, static_cast<int>(UpdateInstallResult::stopped)) << messages.str();
    EXPECT_EQ(outcome.text, "The update was not installed: A shutdown ended the install before it finished.");
    EXPECT_FALSE(bench.dpkgFinished());
    EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty());
    struct sigaction action {};
    ::sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "the handling of SIGTERM is put back";
}

/// A copy folder as an earlier install made it, with its copy inside.
std::filesystem::path plantCopyFolder(const std::filesystem::path& staging, const std::string& name) {
    const auto folder = staging / name;
    std::filesystem::create_directory(folder);
    writeFileAtomically(folder / "update.deb", "an earlier copy");
    return folder;
}

// Each install removes the copies of earlier installs that no longer run (killed with SIGKILL at
// a shutdown, say) and keeps those of an install that still runs, whose folder lock is held.
TEST(UpdateInstall, copiesThatDeadInstallsLeftAreRemovedAndLiveOnesKept) {
    InstallBench bench;
    const auto dead = plantCopyFolder(bench.staging.path(), "kelvara-update-Dead01");
    const auto live = plantCopyFolder(bench.staging.path(), "kelvara-update-Live01");
    const auto other = plantCopyFolder(bench.staging.path(), "kelvara-updates");
    std::filesystem::create_directory_symlink(bench.user.path(), bench.staging / "kelvara-update-Link01");
    const int liveLock = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(liveLock, 0);
    ASSERT_EQ(::flock(liveLock, LOCK_EX | LOCK_NB), 0);

    std::ostringstream messages;
    EXPECT_EQ(installUpdate(bench.arguments(), messages, bench.options).code, 0) << messages.str();
    ::close(liveLock);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live / "update.deb")) << "a running install keeps its copy";
    EXPECT_TRUE(std::filesystem::exists(other / "update.deb")) << "only copy folders are removed";
    EXPECT_TRUE(std::filesystem::exists(bench.userPackage)) << "no link is followed";
    EXPECT_THAT(messages.str(), HasSubstr("Removed the copy an earlier install left: " + dead.string() + "."));
    EXPECT_THAT(readFile(bench.options.logFile), HasSubstr(dead.string()));
}

// A dpkg run that an earlier install left half done (a shutdown during dpkg) is reported and
// finished with dpkg --configure -a before the new install; when that fails, nothing is installed.
TEST(UpdateInstall, anUnfinishedEarlierInstallIsReportedAndFinishedFirst) {
    constexpr char kHalfConfigured[] = "The following packages are only half configured, probably due to problems\n"
                                       "configuring them the first time.  The configuration should be retried using\n"
                                       "dpkg --configure <package> or the configure menu option in dselect:\n"
                                       " kelvara-desktop      Kelvara Desktop\n";
    struct Case {
        const char* name;
        const char* audit;
        const char* configureExit;
        int result;
        bool configured;
    };
    const Case cases[] = {
        {"nothing unfinished", "", "0", 0, false},
        {"a half-configured package", kHalfConfigured, "0", 0, true},
        {"a half-configured package that cannot be finished", kHalfConfigured, "1",
         static_cast<int>(UpdateInstallResult::installFailed), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBench bench;
        writeFileAtomically(bench.records / "audit", c.audit);
        writeFileAtomically(bench.records / "configure-exit", c.configureExit);
        std::ostringstream messages;
        const auto outcome = installUpdate(bench.arguments(), messages, bench.options);
        EXPECT_EQ(outcome.code, c.result) << messages.str();
        EXPECT_EQ(std::filesystem::exists(bench.records / "configured"), c.configured);
        EXPECT_EQ(bench.dpkgRan(), c.result == 0);
        if (c.configured) {
            EXPECT_EQ(readFile(bench.records / "configured"), "--configure\n-a\n");
            EXPECT_THAT(messages.str(), HasSubstr("dpkg reports an earlier install left unfinished:"));
            EXPECT_THAT(readFile(bench.options.logFile), HasSubstr("kelvara-desktop      Kelvara Desktop"));
        }
        if (c.result != 0) {
            EXPECT_THAT(outcome.text, HasSubstr("dpkg --configure -a could not finish it (exit 1)"));
        }
        EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty());
    }
}

// The package is opened with the rights of the user who asked: whatever root alone may see (a
// root-only file, a folder, a file larger than the cap) reads exactly as a missing path does.
TEST(UpdateInstall, theUserLearnsNothingOfWhatOnlyRootMayRead) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "takes on another user's file access, which needs root";
    }
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        std::function<std::filesystem::path(InstallBench&, const std::filesystem::path& rootOnly)> place;
        int result;
    };
    const Case cases[] = {
        {"a package the user may read",
         [](InstallBench& bench, const std::filesystem::path&) {
             std::filesystem::permissions(bench.user.path(), std::filesystem::perms(0755));
             std::filesystem::permissions(bench.userPackage, std::filesystem::perms(0644));
             return bench.userPackage;
         },
         0},
        {"a root-only package",
         [](InstallBench& bench, const std::filesystem::path& rootOnly) {
             std::filesystem::copy_file(bench.userPackage, rootOnly / "update.deb");
             return rootOnly / "update.deb";
         },
         static_cast<int>(UpdateInstallResult::unreadablePackage)},
        {"a missing path below a root-only folder",
         [](InstallBench&, const std::filesystem::path& rootOnly) { return rootOnly / "update.deb"; },
         static_cast<int>(UpdateInstallResult::unreadablePackage)},
        {"a root-only folder",
         [](InstallBench&, const std::filesystem::path& rootOnly) {
             std::filesystem::create_directory(rootOnly / "update.deb");
             return rootOnly / "update.deb";
         },
         static_cast<int>(UpdateInstallResult::unreadablePackage)},
        {"a root-only file larger than the cap",
         [](InstallBench& bench, const std::filesystem::path& rootOnly) {
             bench.options.maxBytes = 1024;
             std::filesystem::copy_file(bench.userPackage, rootOnly / "update.deb");
             return rootOnly / "update.deb";
         },
         static_cast<int>(UpdateInstallResult::unreadablePackage)},
        {"a missing path the user may look in",
         [](InstallBench& bench, const std::filesystem::path&) {
             std::filesystem::permissions(bench.user.path(), std::filesystem::perms(0755));
             return bench.user / "missing.deb";
         },
         static_cast<int>(UpdateInstallResult::unreadablePackage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBench bench;
        bench.options.callerUid = kNobody;
        test::TempDir rootOnly;
        std::filesystem::permissions(rootOnly.path(), std::filesystem::perms(0700));
        const auto package = c.place(bench, rootOnly.path());
        bench.request.packagePath = package.string();
        std::ostringstream messages;
        const auto outcome = installUpdate(bench.arguments(), messages, bench.options);
        EXPECT_EQ(outcome.code, c.result) << messages.str();
        if (c.result != 0) {
            EXPECT_EQ(outcome.text,
                      "The update was not installed: The update package " + package.string() + " cannot be opened.");
        }
        EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0) << "root's own file access is back";
        EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty());
    }
}

TEST(UpdateInstall, theProgramsModePrintsItsOutcomeAndThenItsResultCodeLast) {
    std::ostringstream out;
    std::ostringstream messages;
    EXPECT_EQ(runUpdateInstallMode({"--install-update", "/tmp/kelvara-update.deb"}, out, messages), 70);
    EXPECT_EQ(out.str(),
              "The update was not installed: The update install was given arguments it does not take.\n70\n");
    EXPECT_THAT(messages.str(), HasSubstr("arguments"));
}

} // namespace
} // namespace kelvara
