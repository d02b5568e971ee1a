#include "host/update_relaunch.h"

#include "core/atomic_file.h"
#include "host/update_install_mode.h"
#include "install_bench.h"
#include "kit/temp_dir.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace kelvara {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr char kProgram[] = "/opt/kelvara-desktop/kelvara_desktop";

/// A user's downloaded package in the folder the download made, and a stand-in for pkexec that
/// records what it was asked to run, writes `said` to its standard output and exits with `exit`.
struct AwaitBench {
    AwaitBench(const std::string& said, int exit) {
        std::filesystem::create_directory(downloadFolder);
        writeFileAtomically(package, "package");
        writeFileAtomically(pkexec,
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (folder / "asked").string() + "'\nprintf '" +
                                said + "'\necho 'progress of the install' >&2\nexit " + std::to_string(exit) + "\n",
                            0755);
        options.pkexec = pkexec.string();
        options.program = kProgram;
        options.preferences = folder / "settings.conf";
        options.restart = [this](const std::string& program) { restarted.push_back(program); };
    }

    std::vector<std::string> arguments() const {
        std::vector<std::string> all{std::string(kAwaitUpdateInstallSwitch)};
        const auto install = updateInstallArguments(
            UpdateInstallRequest{.packagePath = package.string(),
                                 .signatureBase64 = "c2lnbmF0dXJl",
                                 .packageName = ExpectedPackage::ofThisBuild().name,
                                 .version = "0.2.16.18",
                                 .architecture = ExpectedPackage::ofThisBuild().architecture});
        all.insert(all.end(), install.begin(), install.end());
        return all;
    }

    test::TempDir folder;
    std::filesystem::path downloadFolder{folder / "kelvara-update-abc"};
    std::filesystem::path package{downloadFolder / "kelvara-update-0.2.16.18.deb"};
    std::filesystem::path pkexec{folder / "pkexec"};
    AwaitUpdateInstallOptions options;
    std::vector<std::string> restarted;
    std::filesystem::path record{folder / "record.json"};
};

// However the elevated install ends, the user's side keeps its outcome in words for the next
// start, removes the downloaded package and starts the program again.
TEST(AwaitUpdateInstall, keepsTheOutcomeRemovesThePackageAndStartsTheProgramAgain) {
    struct Case {
        const char* name;
        const char* said;
        int exit;
        const char* outcome;
    };
    const Case cases[] = {
        {"installed", "The update 0.2.16.18 is installed.\\n0\\n", 0, "The update 0.2.16.18 is installed."},
        {"refused",
         "The update was not installed: The update package\\047s signature does not verify with this program\\047s "
         "update key.\\n72\\n",
         72,
         "The update was not installed: The update package's signature does not verify with this program's update "
         "key."},
        {"dpkg failed", "The update was not installed: dpkg could not install the update (exit 1).\\n74\\n", 74,
         "The update was not installed: dpkg could not install the update (exit 1)."},
        {"the approval dismissed", "", 126,
         "The update was not installed: the request for administrator approval was dismissed."},
        {"not approved", "", 127, "The update was not installed: administrator approval was not given."},
        {"an end without a result", "half a line", 3,
         "The update was not installed: the install ended without a result (exit 3)."},
    };
    // An install that goes on without this side keeps nothing: root's record tells its outcome.
    {
        AwaitBench bench("The update is still being installed.\\n76\\n", 76);
        std::ostringstream messages;
        awaitUpdateInstall(bench.arguments(), messages, bench.options);
        PreferenceStore preferences(*bench.options.preferences);
        EXPECT_EQ(takeUpdateOutcome(preferences, bench.record).text, std::nullopt);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AwaitBench bench(c.said, c.exit);
        std::ostringstream messages;
        EXPECT_EQ(awaitUpdateInstall(bench.arguments(), messages, bench.options), 1) << "returns only after a restart";
        EXPECT_THAT(bench.restarted, ElementsAre(kProgram));
        EXPECT_EQ(readFile(bench.folder / "asked"),
                  "--disable-internal-agent\n" + std::string(kProgram) + "\n--install-update\n" +
                      bench.package.string() + "\nc2lnbmF0dXJl\n" + ExpectedPackage::ofThisBuild().name +
                      "\n0.2.16.18\n" + ExpectedPackage::ofThisBuild().architecture + "\n");
        EXPECT_FALSE(std::filesystem::exists(bench.downloadFolder)) << "the package and its folder are removed";
        EXPECT_THAT(messages.str(), HasSubstr("progress of the install\n")) << "what the install writes is relayed";
        EXPECT_GT(messages.str().find(std::string(c.outcome) + "\n"), messages.str().find("progress of the install"))
            << "the outcome is said after what the install wrote";
        PreferenceStore preferences(*bench.options.preferences);
        EXPECT_EQ(takeUpdateOutcome(preferences, bench.record).text, c.outcome);
        EXPECT_EQ(takeUpdateOutcome(preferences, bench.record).text, std::nullopt) << "the outcome is shown once";
    }
}

// The window shows the user's own copy of the outcome, else the one root recorded for this user
// that it has not shown yet; an install that goes on without the user's side leaves only root's.
TEST(TakeUpdateOutcome, showsTheUsersCopyElseRootsRecordOnce) {
    const UpdateOutcomeRecord installed{std::string(32, 'a'), ::getuid(), "0.2.16.18", 0,
                                        "The update 0.2.16.18 is installed."};
    struct Case {
        const char* name;
        std::optional<std::string> own;
        std::optional<UpdateOutcomeRecord> record;
        std::optional<std::string> shown;
    };
    auto otherUsers = installed;
    otherUsers.user = ::getuid() + 1;
    const Case cases[] = {
        {"the user's copy and root's record of the same install", "The update 0.2.16.18 is installed.", installed,
         "The update 0.2.16.18 is installed."},
        {"the user's copy of a dismissed approval", "The update was not installed: approval was dismissed.",
         std::nullopt, "The update was not installed: approval was dismissed."},
        {"root's record alone", std::nullopt, installed, "The update 0.2.16.18 is installed."},
        {"another user's record", std::nullopt, otherUsers, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        PreferenceStore preferences(home / "settings" / "program.conf");
        if (c.own) {
            preferences.makeFolder();
            preferences.setText(kUpdateOutcomePreference, *c.own);
        }
        if (c.record) {
            writeUpdateOutcomeRecord(home / "record.json", *c.record);
        }
        EXPECT_EQ(takeUpdateOutcome(preferences, home / "record.json").text, c.shown);
        EXPECT_EQ(takeUpdateOutcome(preferences, home / "record.json").text, std::nullopt) << "shown once";
    }
}

// Another instance holding the preferences' lock does not hold up the window: the outcome is
// taken at a later try.
TEST(TakeUpdateOutcome, anotherInstancesLockIsNotWaitedFor) {
    test::TempDir home;
    PreferenceStore preferences(home / "program.conf");
    preferences.setText(kUpdateOutcomePreference, "The update 0.2.16.18 is installed.");
    {
        const auto held = FileLock::tryAcquire(preferences.lockFile());
        ASSERT_TRUE(held);
        const auto busy = takeUpdateOutcome(preferences, home / "record.json");
        EXPECT_TRUE(busy.lockBusy);
        EXPECT_EQ(busy.text, std::nullopt);
    }
    EXPECT_EQ(takeUpdateOutcome(preferences, home / "record.json").text, "The update 0.2.16.18 is installed.");
}

TEST(AwaitUpdateInstall, argumentsThatAreNoInstallsRunNothing) {
    AwaitBench bench("0\\n", 0);
    auto arguments = bench.arguments();
    arguments[2] = "relative.deb";
    std::ostringstream messages;
    EXPECT_EQ(awaitUpdateInstall(arguments, messages, bench.options), 2);
    EXPECT_FALSE(std::filesystem::exists(bench.folder / "asked"));
    EXPECT_TRUE(bench.restarted.empty());
    EXPECT_TRUE(std::filesystem::exists(bench.package));
}

// A first start has no settings folder yet: there is no outcome to show, and no lock file to make.
TEST(TakeUpdateOutcome, aStartBeforeTheSettingsFolderExistsHasNothingToShow) {
    test::TempDir home;
    const auto settings = home.path() / "not yet made" / "program.conf";
    PreferenceStore preferences(settings);
    EXPECT_EQ(takeUpdateOutcome(preferences, home / "record.json").text, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(settings.parent_path()));
}

/// How the user's side runs in a process of its own: its standard error, and whether it runs in
/// the background of a terminal that stops background writers.
struct UserSide {
    int errors{-1};
    bool tostopTerminal{false};
};

/// The user's side of the install as the program runs it, in a child of this test; its pid. The
/// restart leaves a mark in `restarted`.
pid_t startUserSide(const std::vector<std::string>& arguments, AwaitUpdateInstallOptions options, UserSide side,
                    const std::filesystem::path& restarted) {
    int controller = -1;
    int terminal = -1;
    if (side.tostopTerminal) {
        EXPECT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
        termios settings{};
        ::tcgetattr(terminal, &settings);
        settings.c_lflag |= TOSTOP;
        ::tcsetattr(terminal, TCSANOW, &settings);
    }
    options.restart = [restarted](const std::string&) { writeFileAtomically(restarted, ""); };
    const pid_t pid = ::fork();
    if (pid != 0) {
        if (controller >= 0) {
            ::close(terminal);
            ::close(controller); // nobody reads the terminal
        }
        return pid;
    }
    if (side.tostopTerminal) {
        // The foreground group is this process's; the user's side runs in a group of its own.
        if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) {
            ::_exit(122);
        }
        const pid_t background = ::fork();
        if (background > 0) {
            int status = 0;
            while (::waitpid(background, &status, 0) < 0 && errno == EINTR) {}
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        ::setpgid(0, 0);
        side.errors = terminal;
    }
    ::dup2(side.errors, STDERR_FILENO);
    ::_exit(runAwaitUpdateInstallMode(arguments, options));
}

std::optional<int> exitOf(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

// Neither a reader of the user's side's standard error that went away nor a terminal that stops
// background writers keeps it from keeping the outcome, starting the program again and showing
// the outcome once at that start.
TEST(AwaitUpdateInstallProcess, whatReadsItsOutputCannotStopItBeforeTheOutcomeIsKept) {
    struct Case {
        const char* name;
        bool readerGone;
        bool tostopTerminal;
    };
    const Case cases[] = {
        {"the reader of standard error went away", true, false},
        {"the background of a terminal that stops background writers", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AwaitBench bench("The update 0.2.16.18 is installed.\\n0\\n", 0);
        // More than a pipe or terminal holds before the outcome.
        writeFileAtomically(bench.pkexec,
                            "#!/bin/sh\ni=0; while [ $i -lt 3000 ]; do echo \"Unpacking line $i\" >&2; i=$((i+1)); "
                            "done\nprintf 'The update 0.2.16.18 is installed.\\n0\\n'\n",
                            0755);
        int ends[2]{-1, -1};
        ASSERT_EQ(::pipe(ends), 0);
        if (c.readerGone) {
            ::close(ends[0]);
        }
        const auto restarted = bench.folder / "restarted";
        const pid_t pid = startUserSide(bench.arguments(), bench.options,
                                        UserSide{.errors = ends[1], .tostopTerminal = c.tostopTerminal}, restarted);
        ASSERT_GT(pid, 0);
        ::close(ends[1]);
        EXPECT_EQ(exitOf(pid), 1) << "it ended after its restart";
        if (!c.readerGone) {
            ::close(ends[0]);
        }
        EXPECT_TRUE(std::filesystem::exists(restarted));
        PreferenceStore preferences(*bench.options.preferences);
        EXPECT_EQ(takeUpdateOutcome(preferences, bench.record).text, "The update 0.2.16.18 is installed.");
        EXPECT_EQ(takeUpdateOutcome(preferences, bench.record).text, std::nullopt);
    }
}

// The outcome of an install that root completed outlives the user's side: killed while dpkg runs,
// or unable to write its settings, the next start shows root's record of it once.
TEST(AwaitUpdateInstallProcess, rootsOutcomeOutlivesTheUsersSide) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs the install mode as root";
    }
    struct Case {
        const char* name;
        bool killedDuringDpkg;
        bool settingsUnwritable;
    };
    const Case cases[] = {
        {"killed while dpkg runs", true, false},
        {"its settings cannot be written", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::InstallBench install;
        AwaitBench bench("", 0);
        // pkexec as it starts the elevated program: the caller named, the program replaced by its runner.
        std::string runner;
        for (const auto& argument : install.runnerCommand()) {
            runner += " '" + argument + "'";
        }
        writeFileAtomically(bench.pkexec,
                            "#!/bin/sh\nshift 2\nexec env -i PATH=/usr/bin:/bin PKEXEC_UID=" +
                                std::to_string(::getuid()) + runner + " \"$@\"\n",
                            0755);
        auto arguments = bench.arguments();
        arguments.erase(arguments.begin() + 1, arguments.end());
        const auto installArguments = install.arguments();
        arguments.insert(arguments.end(), installArguments.begin(), installArguments.end());
        auto options = bench.options;
        if (c.settingsUnwritable) {
            std::filesystem::create_directory(*options.preferences); // a folder where the file should be
        }
        if (c.killedDuringDpkg) {
            install.holdDpkg();
        }
        const int nothing = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = startUserSide(arguments, options, UserSide{.errors = nothing}, bench.folder / "restarted");
        ::close(nothing);
        ASSERT_GT(pid, 0);
        if (c.killedDuringDpkg) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!std::filesystem::exists(install.records / "pid") && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ::kill(pid, SIGKILL);
            install.releaseDpkg();
        }
        exitOf(pid);
        ASSERT_TRUE(install.awaitRecord());
        std::filesystem::remove(*options.preferences);
        PreferenceStore preferences(*options.preferences);
        EXPECT_EQ(takeUpdateOutcome(preferences, install.options.outcomeRecord).text,
                  "The update 0.2.16.18 is installed.");
        EXPECT_EQ(takeUpdateOutcome(preferences, install.options.outcomeRecord).text, std::nullopt);
    }
}

} // namespace
} // namespace kelvara
