/*
 * Exercises installUpdate and the program's two install modes against an InstallBench, which
 * provides request arguments, options, a signed package in the user's folder, a staging folder for
 * copies, and a dpkg whose arguments, received package, copy-folder mode and exit code pass
 * through files in the bench's records folder. Each test builds a fresh bench, alters one input,
 * runs the install, then checks the outcome code and text, whether dpkg ran, that no copy folder
 * stays in staging, and the outcome record kept for the next start. Cases that switch file access
 * identity or run the verified-copy install directly need root and skip otherwise.
 */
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

// The unaltered bench is the path every other test departs from: the package verifies, is copied
// into a fresh folder under staging, dpkg installs that copy, and the outcome is reported, logged
// and recorded.
TEST(UpdateInstall, installsTheVerifiedCopyFromARootOnlyFolderAndRemovesIt) {
    InstallBench bench;
    std::ostringstream messages;
    // The messages stream is streamed into each failure so a broken run shows what the install
    // said along the way.
    EXPECT_EQ(installUpdate(bench.arguments(), messages, bench.options).code, 0) << messages.str();
    ASSERT_TRUE(bench.dpkgRan()) << messages.str();
    const std::string arguments = readFile(bench.records / "arguments");
    // The regex pins dpkg's whole argument list to two lines: "-i" and the copy's path, whose
    // folder name is the copy prefix followed by six letters or digits.
    EXPECT_THAT(arguments, testing::MatchesRegex("-i\n" + bench.staging.path().string() +
                                                 "/kelvara-update-[A-Za-z0-9]{6}/update\\.deb\n"));
    // dpkg must receive byte for byte the package that was signed, not merely a file with the same
    // name.
    EXPECT_EQ(QByteArray::fromStdString(readFile(bench.records / "package")), bench.signedPackage);
    // The bench's dpkg writes what it saw of the copy folder: mode 700 and the running effective
    // user as owner.
    EXPECT_EQ(readFile(bench.records / "folder"), "700 " + std::to_string(::geteuid()) + "\n");
    EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty()) << "the copy is removed once dpkg has run";
    EXPECT_THAT(messages.str(), HasSubstr("The update 0.2.16.18 is installed."));
    EXPECT_THAT(readFile(bench.options.logFile), HasSubstr("The update 0.2.16.18 is installed."));
    struct stat log {};
    ASSERT_EQ(::stat(bench.options.logFile.c_str(), &log), 0);
    EXPECT_EQ(log.st_mode & 0777, 0600U) << "the install's log is root's alone";
    // The outcome record carries the asking user, the version, the numeric result and the same
    // text shown to the user, so a later start can report it.
    const auto record = readUpdateOutcomeRecord(bench.options.outcomeRecord);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->user, ::geteuid());
    EXPECT_EQ(record->version, "0.2.16.18");
    EXPECT_EQ(record->result, 0);
    EXPECT_EQ(record->text, "The update 0.2.16.18 is installed.");
    struct stat recorded {};
    ASSERT_EQ(::stat(bench.options.outcomeRecord.c_str(), &recorded), 0);
    EXPECT_EQ(recorded.st_mode & 0777, 0644U) << "the user's window reads it";
    // The records file "other-calls" appears only if dpkg was called with anything besides the
    // install of the copy.
    EXPECT_FALSE(std::filesystem::exists(bench.records / "other-calls")) << "dpkg ran only to install the copy";
}

// Each case alters one input of a fresh bench and expects a refusal category plus a fragment of
// its text; all must leave staging empty and, but for a dpkg failure, never run dpkg.
TEST(UpdateInstall, refusesWhatWasNotVerifiedAndInstallsNothing) {
    struct Case {
        const char* name;
        std::function<void(InstallBench&)> change;
        UpdateInstallResult result;
        const char* text;
    };
    // The swapped package is well formed but its bytes differ from what the request's signature
    // covers, so verification must fail.
    const auto swapPackage = [](InstallBench& bench) {
        // Another well-formed package of this program, put in place after the user's check.
        writeFileAtomically(bench.userPackage, test::buildTestPackage({.version = "0.2.17+19"}).toStdString());
    };
    const Case cases[] = {
        {"package swapped after the user's check", swapPackage, UpdateInstallResult::signatureRefused,
         "signature does not verify"},
        {"package and signature swapped",
         [&](InstallBench& bench) {
             // The expected signatureRefused shows a signature from test::TestSigningKey() is not
             // one the bench's options accept, unlike bench.key used further down.
             swapPackage(bench);
             bench.request.signatureBase64 = test::TestSigningKey().sign(
                 QByteArray::fromStdString(readFile(bench.userPackage)));
         },
         UpdateInstallResult::signatureRefused, "signature does not verify"},
        {"package replaced by a symbolic link",
         [](InstallBench& bench) {
             // Moving the real package away and linking its path to it keeps the content valid, so
             // only the link itself can cause the refusal.
             const auto target = bench.user / "elsewhere.deb";
             std::filesystem::rename(bench.userPackage, target);
             std::filesystem::create_symlink(target, bench.userPackage);
         },
         UpdateInstallResult::unreadablePackage, "is a symbolic link"},
        {"a pipe where the package was",
         [](InstallBench& bench) {
             std::filesystem::remove(bench.userPackage);
             // A FIFO at the package path is expected to be refused as not a regular file.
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
             // bench.key produces a signature the install accepts, so this case passes
             // verification and fails only at reading the bytes as a Debian package.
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
        // Each UpdateInstallResult value is also the numeric outcome code.
        EXPECT_EQ(outcome.code, static_cast<int>(c.result));
        EXPECT_THAT(outcome.text, HasSubstr(c.text));
        EXPECT_THAT(outcome.text, testing::StartsWith("The update was not installed: "));
        // The refusal text is the last line the install writes to messages.
        EXPECT_THAT(messages.str(), testing::EndsWith(outcome.text + "\n"));
        // dpkg runs only when every check passed and dpkg itself failed.
        EXPECT_EQ(bench.dpkgRan(), c.result == UpdateInstallResult::installFailed);
        EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty()) << "no copy is left behind";
        const auto record = readUpdateOutcomeRecord(bench.options.outcomeRecord);
        // The record check is keyed on the text, not the code: badArguments for an unfit request
        // writes no record, while the world-writable staging case, also badArguments, does.
        if (outcome.text.find("arguments it does not take") != std::string::npos) {
            EXPECT_FALSE(record) << "no install was asked for";
        } else {
            ASSERT_TRUE(record);
            EXPECT_EQ(record->result, outcome.code);
            EXPECT_EQ(record->text, outcome.text);
        }
    }
}

// A shutdown's SIGTERM while dpkg runs ends only the wait for it: dpkg goes on with its copy,
// which no other install may take for a dead one's, and records its outcome for the next start.
TEST(UpdateInstall, aShutdownDuringDpkgLeavesDpkgToFinishWithItsCopy) {
    InstallBench bench;
    // The script run before dpkg installs sends SIGTERM to this test process, then waits for
    // records/go, so dpkg stays running until the test releases it.
    bench.beforeInstall("kill -TERM " + std::to_string(::getpid()) + "; while [ ! -f " +
                        (bench.records / "go").string() + " ]; do sleep 0.01; done");
    std::ostringstream messages;
    const auto outcome = installUpdate(bench.arguments(), messages, bench.options);
    // SIGTERM ends only the install's wait; it reports stillInstalling instead of a result.
    EXPECT_EQ(outcome.code, static_cast<int>(UpdateInstallResult::stillInstalling)) << messages.str();
    EXPECT_THAT(outcome.text, HasSubstr("its outcome is shown at the next start"));
    const auto copies = copyFoldersIn(bench.staging.path());
    ASSERT_EQ(copies.size(), 1u) << "dpkg's copy stays while dpkg runs";
    // A non-blocking exclusive flock fails only if someone else holds the folder's lock, which is
    // how a later install recognises a copy still in use.
    const int folder = ::open((bench.staging / copies.front()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_NE(::flock(folder, LOCK_EX | LOCK_NB), 0) << "the next install leaves it alone";
    ::close(folder);
    bench.releaseDpkg();
    // The outcome record is written after dpkg ends, even though the install call already
    // returned.
    const auto record = bench.awaitRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text, "The update 0.2.16.18 is installed.");
    EXPECT_TRUE(bench.dpkgFinished());
    EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty()) << "removed once dpkg has ended";
    // Passing nullptr as the new action only reads the current SIGTERM disposition, which must be
    // the default again so later tests are not affected.
    struct sigaction action {};
    ::sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "the handling of SIGTERM is put back";
}

/// A copy folder as an earlier install made it, with its copy inside.
std::filesystem::path plantCopyFolder(const std::filesystem::path& staging, const std::string& name) {
    // Uses the same update.deb file name inside the folder as an install's own copy.
    const auto folder = staging / name;
    std::filesystem::create_directory(folder);
    writeFileAtomically(folder / "update.deb", "an earlier copy");
    return folder;
}

// Each install removes the copies of earlier installs that no longer run (killed with SIGKILL at
// a shutdown, say) and keeps those of an install that still runs, whose folder lock is held.
TEST(UpdateInstall, copiesThatDeadInstallsLeftAreRemovedAndLiveOnesKept) {
    InstallBench bench;
    // Four entries: an unlocked copy folder, a locked one, a folder whose name only starts like a
    // copy folder, and a symbolic link named like a copy folder that leads into the user's folder.
    const auto dead = plantCopyFolder(bench.staging.path(), "kelvara-update-Dead01");
    const auto live = plantCopyFolder(bench.staging.path(), "kelvara-update-Live01");
    const auto other = plantCopyFolder(bench.staging.path(), "kelvara-updates");
    std::filesystem::create_directory_symlink(bench.user.path(), bench.staging / "kelvara-update-Link01");
    // Holding an exclusive flock on the live folder plays the part of an install that is still
    // running.
    const int liveLock = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(liveLock, 0);
    ASSERT_EQ(::flock(liveLock, LOCK_EX | LOCK_NB), 0);

    std::ostringstream messages;
    // The cleanup of leftovers must not stop the install itself from succeeding.
    EXPECT_EQ(installUpdate(bench.arguments(), messages, bench.options).code, 0) << messages.str();
    ::close(liveLock);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live / "update.deb")) << "a running install keeps its copy";
    EXPECT_TRUE(std::filesystem::exists(other / "update.deb")) << "only copy folders are removed";
    // The user's package still existing shows the link was removed or skipped without deleting
    // through it.
    EXPECT_TRUE(std::filesystem::exists(bench.userPackage)) << "no link is followed";
    EXPECT_THAT(messages.str(), HasSubstr("Removed the copy an earlier install left: " + dead.string() + "."));
    EXPECT_THAT(readFile(bench.options.logFile), HasSubstr(dead.string()));
}

// The install runs dpkg only on its own package: whatever an earlier run left half done, of this
// program or of others, dpkg -i of the new package is all it does, and when dpkg fails because of
// other packages, the outcome names them. A failed postinst is followed by a fix that installs.
TEST(UpdateInstall, dpkgInstallsOnlyThisPackageAndAFailureNamesTheOthersInTheWay) {
    // The package name of this build, so the postinst failure names this program and nothing else.
    const std::string own = ExpectedPackage::ofThisBuild().name;
    // dpkg output in which configuration fails because libkelvara-extra, another package, is not
    // configured.
    constexpr char kDependencyProblem[] = "dpkg: dependency problems prevent configuration of kelvara-desktop:\n"
                                          " kelvara-desktop depends on libkelvara-extra (>= 2); however:\n"
                                          "  Package libkelvara-extra is not configured yet.\n"
                                          "\n"
                                          "dpkg: error processing package kelvara-desktop (--install):\n"
                                          " dependency problems - leaving unconfigured\n"
                                          "Errors were encountered while processing:\n"
                                          " kelvara-desktop\n";
    // Output where only this program's own package is named, so the outcome must not list other
    // packages.
    const std::string failedPostinst = "dpkg: error processing package " + own + " (--install):\n installed " + own +
                                       " package post-installation script subprocess returned error exit status 1\n"
                                       "Errors were encountered while processing:\n " +
                                       own + "\n";
    struct Case {
        const char* name;
        std::string said;
        const char* exit;
        std::string outcome;
    };
    // The first case has empty output and exit 0: whatever other packages are in, the install
    // succeeds.
    const Case cases[] = {
        {"an unrelated package left half configured", "", "0", "The update 0.2.16.18 is installed."},
        {"this program's postinst fails", failedPostinst, "1",
         "The update was not installed: dpkg could not install the update (exit 1)."},
        {"a package this one depends on is not configured", kDependencyProblem, "1",
         "The update was not installed: dpkg could not install the update (exit 1). It names other packages, whose "
         "state this install leaves as it found it: libkelvara-extra."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBench bench;
        // The before-install script copies records/said to stderr, so dpkg appears to print the
        // case's output.
        writeFileAtomically(bench.records / "said", c.said);
        bench.beforeInstall("cat " + (bench.records / "said").string() + " >&2");
        writeFileAtomically(bench.records / "exit", c.exit);
        std::ostringstream messages;
        // The outcome text is compared whole, so the list of other packages appears only when dpkg
        // names some.
        EXPECT_EQ(installUpdate(bench.arguments(), messages, bench.options).text, c.outcome) << messages.str();
        EXPECT_FALSE(std::filesystem::exists(bench.records / "other-calls")) << "nothing but dpkg -i of the copy";
        // dpkg's own output goes into the install's log.
        EXPECT_THAT(readFile(bench.options.logFile), HasSubstr(c.said));
        // The signed fix installs at once on top of what the failed run left.
        std::filesystem::remove(bench.records / "exit");
        std::filesystem::remove(bench.records / "before");
        writeFileAtomically(bench.userPackage, bench.signedPackage.toStdString(), 0600);
        // The retry uses the same request and signature on the bench left by the failed run and
        // must install.
        EXPECT_EQ(installUpdate(bench.arguments(), messages, bench.options).code, 0) << messages.str();
        EXPECT_FALSE(std::filesystem::exists(bench.records / "other-calls"));
    }
}

// Each case feeds dpkg output with this program's name and expects only the other packages dpkg
// blames, each once and in order of appearance.
TEST(PackagesDpkgBlamed, namesTheOtherPackagesOfDpkgsExplanationsOnce) {
    struct Case {
        const char* name;
        const char* output;
        std::vector<std::string> named;
    };
    // The man-db case names man-db twice and this program as well, but yields man-db once; the
    // copy's path and this program's name are never returned; lines with other indentation or a
    // tag-like name yield nothing.
    const Case cases[] = {
        {"a dependency not installed",
         " kelvara-desktop depends on libfoo1 (>= 1.2); however:\n  Package libfoo1 is not installed.\n",
         {"libfoo1"}},
        {"a dependency unpacked but never configured",
         " kelvara-desktop depends on libbar:amd64; however:\n  libbar:amd64 is unpacked, but has never been "
         "configured.\n",
         {"libbar:amd64"}},
        {"a conflict with an installed package",
         "dpkg: regarding update.deb containing kelvara-desktop:\n kelvara-desktop conflicts with oldtool\n"
         "  oldtool (version 1.0-1) is present and installed.\n",
         {"oldtool"}},
        {"another package's trigger that failed",
         "dpkg: error processing package man-db (--configure):\n installed man-db package post-installation script "
         "subprocess returned error exit status 2\nErrors were encountered while processing:\n man-db\n "
         "kelvara-desktop\n",
         {"man-db"}},
        {"only this program's own failure",
         "dpkg: error processing package kelvara-desktop (--install):\nErrors were encountered while processing:\n "
         "/var/cache/kelvara-update-Ab12Cd/update.deb\n",
         {}},
        {"lines that only look alike",
         "  Package <b>x</b> is not installed.\n   Package deeper is not installed.\nPackage flush is not installed.\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packagesDpkgBlamed(c.output, "kelvara-desktop"), c.named);
    }
}

// The install of the verified copy runs where systemd is the service manager as a transient
// system service, whose result is read back; a service that cannot start is a named failure.
TEST(UpdateInstall, whereSystemdRunsTheCopyIsInstalledByATransientService) {
    // Each case runs on a bench marked as systemd-managed and checks the systemd-run arguments
    // that the bench recorded.
    struct Case {
        const char* name;
        bool startFails;
        int result;
        const char* outcome;
    };
    const Case cases[] = {
        {"the service runs", false, 0, "The update 0.2.16.18 is installed."},
        {"the service cannot start", true, static_cast<int>(UpdateInstallResult::installFailed),
         "The update was not installed: The install service ended without an outcome (exit 1)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBench bench;
        // The existence of the service manager mark directory is what switches the install to the
        // transient service path.
        std::filesystem::create_directory(bench.options.serviceManagerMark);
        if (c.startFails) {
            // This file makes the bench's systemd-run fail, so the service never starts and dpkg
            // never runs.
            writeFileAtomically(bench.records / "systemd-run-fails", "");
        }
        std::ostringstream messages;
        const auto outcome = installUpdate(bench.arguments(), messages, bench.options);
        EXPECT_EQ(outcome.code, c.result) << messages.str();
        EXPECT_EQ(outcome.text, c.outcome);
        EXPECT_EQ(bench.dpkgFinished(), !c.startFails);
        const std::string asked = readFile(bench.records / "systemd-run");
        std::string installer;
        // runnerCommand is joined one argument per line, the same way the bench records
        // systemd-run's arguments.
        for (const auto& argument : bench.runnerCommand()) {
            installer += argument + "\n";
        }
        // The unit name carries a 32-character hexadecimal id, and --wait makes systemd-run return
        // only when the service ends, so its result can be read.
        EXPECT_THAT(asked, testing::MatchesRegex("--unit=kelvara-desktop-update-[0-9a-f]{32}\n"
                                                 "--description=Kelvara Desktop update install\n"
                                                 "--service-type=exec\n--collect\n--wait\n--quiet\n--\n.*"));
        EXPECT_THAT(asked, HasSubstr("--\n" + installer + "--install-verified-copy\n" + bench.staging.path().string() +
                                     "/kelvara-update-"));
        // The first "update-" in the arguments belongs to the unit name; skipping its 7 characters
        // gives the 32-character id, which must also be the last argument after the copy path,
        // version and user id.
        EXPECT_THAT(asked, testing::EndsWith("/update.deb\n0.2.16.18\n" + std::to_string(::geteuid()) + "\n" +
                                             asked.substr(asked.find("update-") + 7, 32) + "\n"))
            << "the unit is named for the outcome it records";
        if (c.startFails) {
            EXPECT_THAT(messages.str(), HasSubstr("Failed to start transient service unit: Access denied"));
        }
        EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty());
    }
}

// The install of a verified copy is reached only as the install starts it: never through pkexec
// and never for a file that is not a copy in one of the install's own folders.
TEST(VerifiedCopyInstall, refusesWhatTheInstallDidNotStart) {
    // This mode runs dpkg directly and expects root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs dpkg's install as root";
    }
    InstallBench bench;
    // A folder named with the copy prefix and six characters, as the install itself makes them.
    const auto folder = bench.staging / "kelvara-update-Ab12Cd";
    std::filesystem::create_directory(folder);
    writeFileAtomically(folder / "update.deb", "a copy");
    // Thirty-two identical characters have the shape of an outcome id; "x" below does not.
    const std::string id(32, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool throughPkexec;
        bool installs;
    };
    const std::string copy = (folder / "update.deb").string();
    // Arguments in order: the mode's flag, the copy's path, version, user id and outcome id; only
    // the last case fits all rules.
    const Case cases[] = {
        {"through pkexec", {"--install-verified-copy", copy, "0.2.16.18", "0", id}, true, false},
        {"a file outside the copy folders",
         {"--install-verified-copy", bench.userPackage.string(), "0.2.16.18", "0", id},
         false,
         false},
        {"a folder that is no copy folder",
         {"--install-verified-copy", (bench.staging / "other" / "update.deb").string(), "0.2.16.18", "0", id},
         false,
         false},
        {"an outcome id that is not one", {"--install-verified-copy", copy, "0.2.16.18", "0", "x"}, false, false},
        {"the install's own start", {"--install-verified-copy", copy, "0.2.16.18", "0", id}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // PKEXEC_UID marks the call as reached through pkexec; it is unset after each case so
        // later cases do not inherit it.
        if (c.throughPkexec) {
            ::setenv("PKEXEC_UID", "1000", 1);
        }
        std::ostringstream out;
        std::ostringstream messages;
        const int status = runVerifiedInstallMode(c.arguments, out, messages, bench.options);
        ::unsetenv("PKEXEC_UID");
        // Every refusal of this mode is badArguments, and dpkg runs only for the accepted case.
        EXPECT_EQ(status, c.installs ? 0 : static_cast<int>(UpdateInstallResult::badArguments)) << out.str();
        EXPECT_EQ(bench.dpkgRan(), c.installs);
    }
    // The accepted case, run last, removed its copy folder after dpkg.
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the copy is removed once dpkg has run";
}

// The package is opened with the rights of the user who asked: whatever root alone may see (a
// root-only file, a folder, a file larger than the cap) reads exactly as a missing path does.
TEST(UpdateInstall, theUserLearnsNothingOfWhatOnlyRootMayRead) {
    // Taking on another user's file access with setfsuid needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "takes on another user's file access, which needs root";
    }
    // The install opens the package as this user, who may read none of the root-only paths.
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        std::function<std::filesystem::path(InstallBench&, const std::filesystem::path& rootOnly)> place;
        int result;
    };
    // Only the first case makes both the folder and the package readable to that user; every other
    // path is one only root could open.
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
        // callerUid sets whose file rights are used to open the package.
        bench.options.callerUid = kNobody;
        test::TempDir rootOnly;
        // Mode 0700 on a root-owned temporary folder hides everything below it from the calling
        // user.
        std::filesystem::permissions(rootOnly.path(), std::filesystem::perms(0700));
        const auto package = c.place(bench, rootOnly.path());
        bench.request.packagePath = package.string();
        std::ostringstream messages;
        const auto outcome = installUpdate(bench.arguments(), messages, bench.options);
        EXPECT_EQ(outcome.code, c.result) << messages.str();
        if (c.result != 0) {
            // Every refusal carries the same "cannot be opened" text, so existence, type or size
            // of a root-only path cannot be learned from it.
            EXPECT_EQ(outcome.text,
                      "The update was not installed: The update package " + package.string() + " cannot be opened.");
        }
        // setfsuid(-1) changes nothing and returns the current file access user, which must be
        // root again after the install.
        EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0) << "root's own file access is back";
        EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty());
    }
}

// Runs the mode through its command-line entry, which prints the outcome text and then the numeric
// result as the last line.
TEST(UpdateInstall, theProgramsModePrintsItsOutcomeAndThenItsResultCodeLast) {
    std::ostringstream out;
    std::ostringstream messages;
    // A request with only a path lacks the other fields, so it is refused as an unfit request and
    // the mode returns 70, which is also printed last.
    EXPECT_EQ(runUpdateInstallMode({"--install-update", "/tmp/kelvara-update.deb"}, out, messages), 70);
    EXPECT_EQ(out.str(),
              "The update was not installed: The update install was given arguments it does not take.\n70\n");
    EXPECT_THAT(messages.str(), HasSubstr("arguments"));
}

} // namespace
} // namespace kelvara
