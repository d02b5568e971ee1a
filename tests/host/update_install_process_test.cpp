// The install mode run as the elevated program runs it: a process of its own, root, with pkexec's
// variable naming the caller, started with the streams, terminal and limits a caller may leave it.
#include "host/update_install_mode.h"

#include "core/atomic_file.h"
#include "core/preference_store.h"
#include "host/update_relaunch.h"
#include "install_bench.h"
#include "kelvara_build_paths.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::copyFoldersIn;
using test::InstallBench;
using testing::HasSubstr;

/// A limit a caller lowered: its soft value, and the hard one too unless `softOnly`.
struct CallerLimit {
    int resource;
    rlim_t value;
    bool softOnly;
};

/// What the caller hands the elevated process besides its arguments.
struct CallerState {
    int out{-1};    ///< its standard output; /dev/null when none
    int errors{-1}; ///< its standard error; /dev/null when none
    /// A terminal, the controlling one of the caller's session, on which the install runs in a
    /// background process group and writes both streams; `out` and `errors` are then unused.
    int terminal{-1};
    /// Limits lowered before the start.
    std::vector<CallerLimit> limits{};
    /// Without the right to raise a limit that the caller lowered.
    bool withoutResourceCapability{false};
    /// Started at niceness 19, idle scheduling and I/O class, on the first processor alone, first
    /// in line for the out-of-memory killer, with interval timers that end it after `timers`.
    bool lowlyTreated{false};
    std::chrono::microseconds timers{500ms};
};

/// How the caller treats what it starts when `lowlyTreated`; after fork, only calls safe there.
void treatLowly(std::chrono::microseconds timers) {
    const sched_param none{.sched_priority = 0};
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(0, &first);
    const int oom = ::open("/proc/self/oom_score_adj", O_WRONLY);
    const itimerval soon{.it_interval = {0, 0},
                         .it_value = {static_cast<time_t>(timers.count() / 1'000'000),
                                      static_cast<suseconds_t>(timers.count() % 1'000'000)}};
    if (::setpriority(PRIO_PROCESS, 0, 19) != 0 || ::sched_setscheduler(0, SCHED_IDLE, &none) != 0 ||
        ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) != 0 ||
        ::sched_setaffinity(0, sizeof(first), &first) != 0 || oom < 0 || ::write(oom, "1000", 4) != 4 ||
        ::setitimer(ITIMER_REAL, &soon, nullptr) != 0 || ::setitimer(ITIMER_VIRTUAL, &soon, nullptr) != 0 ||
        ::setitimer(ITIMER_PROF, &soon, nullptr) != 0) {
        ::_exit(124);
    }
    ::close(oom);
}

/// A child of this test: after fork only calls that are safe there.
[[noreturn]] void execElevatedInstall(const std::vector<char*>& argv, const std::vector<char*>& environment,
                                      const CallerState& caller) {
    for (const auto& lowered : caller.limits) {
        rlimit limit{};
        ::getrlimit(lowered.resource, &limit);
        limit.rlim_cur = lowered.value;
        if (!lowered.softOnly) {
            limit.rlim_max = lowered.value;
        }
        if (::setrlimit(lowered.resource, &limit) != 0) {
            ::_exit(120);
        }
    }
    if (caller.withoutResourceCapability && ::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0) {
        ::_exit(121);
    }
    if (caller.lowlyTreated) {
        treatLowly(caller.timers);
    }
    const int nothing = ::open("/dev/null", O_RDWR);
    if (caller.terminal >= 0) {
        // A session whose foreground group is this process's, with the install in the background.
        if (::setsid() < 0 || ::ioctl(caller.terminal, TIOCSCTTY, 0) != 0) {
            ::_exit(122);
        }
        const pid_t install = ::fork();
        if (install < 0) {
            ::_exit(123);
        }
        if (install > 0) {
            int status = 0;
            while (::waitpid(install, &status, 0) < 0 && errno == EINTR) {}
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        ::setpgid(0, 0);
        ::dup2(caller.terminal, STDIN_FILENO);
        ::dup2(caller.terminal, STDOUT_FILENO);
        ::dup2(caller.terminal, STDERR_FILENO);
    } else {
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(caller.out >= 0 ? caller.out : nothing, STDOUT_FILENO);
        ::dup2(caller.errors >= 0 ? caller.errors : nothing, STDERR_FILENO);
    }
    ::execve(argv[0], argv.data(), environment.data());
    ::_exit(127);
}

/// The elevated install of `bench`'s package, started as `caller` leaves it; its process id.
pid_t startElevatedInstall(const InstallBench& bench, const CallerState& caller) {
    std::vector<std::string> argvText = bench.runnerCommand();
    const auto arguments = bench.arguments();
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentText{"PATH=/usr/bin:/bin", "PKEXEC_UID=" + std::to_string(::geteuid())};
    std::vector<char*> argv;
    for (auto& text : argvText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> environment;
    for (auto& text : environmentText) {
        environment.push_back(text.data());
    }
    environment.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        execElevatedInstall(argv, environment, caller);
    }
    return pid;
}

/// The exit status of `pid` once it has ended, reading `drained` meanwhile; none when it had not
/// ended within the limit (it is killed then) or ended by a signal.
std::optional<int> awaitExit(pid_t pid, int drained = -1) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        }
        if (drained >= 0) {
            std::array<char, 4096> buffer{};
            pollfd entry{.fd = drained, .events = POLLIN, .revents = 0};
            while (::poll(&entry, 1, 0) > 0 && ::read(drained, buffer.data(), buffer.size()) > 0) {}
        }
        std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

/// Everything in the read end of a pipe whose writers are gone.
std::string readRest(int fd) {
    std::string text;
    std::array<char, 4096> buffer{};
    for (ssize_t count = 0; (count = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return text;
}

/// Ends the stand-in dpkg of `bench` with everything it started, when it still runs. Its number
/// is another process's once it has ended, so the group it leads is ended only while the process
/// of that number is still the stand-in.
void endStandInDpkg(const InstallBench& bench) {
    if (!std::filesystem::exists(bench.records / "pid")) {
        return;
    }
    const pid_t dpkg = std::stoi(readFile(bench.records / "pid"));
    std::ifstream commandLine("/proc/" + std::to_string(dpkg) + "/cmdline", std::ios::binary);
    const std::string command{std::istreambuf_iterator<char>(commandLine), std::istreambuf_iterator<char>()};
    if (command.find(bench.options.dpkg) != std::string::npos) {
        ::kill(-dpkg, SIGKILL); // it leads its own session
    }
}

class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(m_ends, O_CLOEXEC), 0); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read() const { return m_ends[0]; }
    int write() const { return m_ends[1]; }
    void closeRead() { closeEnd(0); }
    void closeWrite() { closeEnd(1); }

private:
    void closeEnd(int which) {
        if (m_ends[which] >= 0) {
            ::close(m_ends[which]);
            m_ends[which] = -1;
        }
    }
    int m_ends[2]{-1, -1};
};

bool hasResourceCapability() {
    const std::string status = readFile("/proc/self/status");
    const auto at = status.find("CapEff:");
    return at != std::string::npos &&
           (std::stoull(status.substr(at + 7), nullptr, 16) & (1ULL << CAP_SYS_RESOURCE)) != 0;
}

class ElevatedUpdateInstall : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "runs the install mode as root";
        }
    }
};

/// A stand-in dpkg that writes much to both its streams before it installs, more than a pipe holds.
constexpr char kNoisyDpkg[] =
    "i=0; while [ $i -lt 5000 ]; do echo \"Unpacking line $i\"; echo \"warning $i\" >&2; i=$((i+1)); done";

// dpkg shares no stream or terminal with the caller: a reader that went away, one that never
// reads, and a terminal that stops background writers leave dpkg's work whole, and the log holds
// all dpkg wrote.
TEST_F(ElevatedUpdateInstall, nothingTheCallerHoldsStopsDpkgHalfWay) {
    struct Case {
        const char* name;
        bool readerGone;
        bool terminal;
    };
    const Case cases[] = {
        {"the reader of both streams went away", true, false},
        {"a reader that never reads", false, false},
        {"a terminal that stops background writers", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBench bench;
        bench.beforeInstall(kNoisyDpkg);
        Pipe out;
        Pipe errors;
        int controller = -1;
        int terminal = -1;
        CallerState caller{.out = out.write(), .errors = errors.write()};
        if (c.terminal) {
            ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
            termios settings{};
            ASSERT_EQ(::tcgetattr(terminal, &settings), 0);
            settings.c_lflag |= TOSTOP;
            ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &settings), 0);
            caller.terminal = terminal;
        }
        const pid_t pid = startElevatedInstall(bench, caller);
        ASSERT_GT(pid, 0);
        out.closeWrite();
        errors.closeWrite();
        if (terminal >= 0) {
            ::close(terminal);
        }
        if (c.readerGone) {
            out.closeRead();
            errors.closeRead();
        }
        const auto status = awaitExit(pid, controller);
        endStandInDpkg(bench);
        if (controller >= 0) {
            ::close(controller);
        }
        EXPECT_EQ(status, 0) << "the install ended with its own result";
        EXPECT_TRUE(bench.dpkgFinished()) << "dpkg's work is whole";
        EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty());
        const std::string log = readFile(bench.options.logFile);
        EXPECT_THAT(log, HasSubstr("Unpacking line 4999\n"));
        EXPECT_THAT(log, HasSubstr("warning 4999\n"));
        EXPECT_THAT(log, HasSubstr("The update 0.2.16.18 is installed."));
    }
}

// Whatever limits the caller lowered, the install either runs with usual ones, which its children
// get too, or says which limit it could not set before it copies anything; it never crashes.
TEST_F(ElevatedUpdateInstall, theCallersLimitsNeverReachDpkgNorCrashTheInstall) {
    const bool mayRaise = hasResourceCapability();
    struct Case {
        const char* name;
        std::vector<CallerLimit> limits;
        bool withoutResourceCapability;
        bool installs;
    };
    const auto tiny = [](bool softOnly) {
        return std::vector<CallerLimit>{{RLIMIT_STACK, 64 * 1024, softOnly}, {RLIMIT_NOFILE, 12, softOnly}};
    };
    const Case cases[] = {
        {"a 64 KiB stack and 12 open files below higher hard limits", tiny(true), false, true},
        {"a 64 KiB stack and 12 open files as hard limits", tiny(false), false, mayRaise},
        {"hard limits without the right to raise them", tiny(false), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBench bench;
        Pipe out;
        const pid_t pid = startElevatedInstall(bench,
                                               CallerState{.out = out.write(),
                                                           .limits = c.limits,
                                                           .withoutResourceCapability = c.withoutResourceCapability});
        ASSERT_GT(pid, 0);
        out.closeWrite();
        const auto status = awaitExit(pid);
        const std::string said = readRest(out.read());
        if (c.installs) {
            EXPECT_EQ(status, 0) << said;
        } else {
            EXPECT_EQ(status, 255) << "the result 1001 as an exit status";
            EXPECT_EQ(said, "The limit on stack size cannot be set: Operation not permitted.\n1001\n");
        }
        endStandInDpkg(bench);
        EXPECT_EQ(bench.dpkgFinished(), c.installs);
        EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty()) << "nothing was copied or it was removed";
        if (c.installs) {
            const std::string limits = readFile(bench.records / "limits");
            EXPECT_THAT(limits, testing::ContainsRegex("Max stack size +8388608 ")) << limits;
            EXPECT_THAT(limits, testing::ContainsRegex("Max open files +[0-9]{4,} ")) << limits;
            EXPECT_THAT(limits, testing::ContainsRegex("Max core file size +0 +0 ")) << limits;
        }
    }
}

// A shutdown's SIGTERM while the package is copied removes the copy: the install is stopped in
// the middle of its copy (a large package, the process held with SIGSTOP while the copy is short).
TEST_F(ElevatedUpdateInstall, aShutdownDuringTheCopyLeavesNoCopy) {
    constexpr std::uintmax_t kLargePackage = 64ULL << 20;
    for (int attempt = 0; attempt < 5; ++attempt) {
        InstallBench bench;
        std::filesystem::resize_file(bench.userPackage, kLargePackage);
        Pipe out;
        const pid_t pid = startElevatedInstall(bench, CallerState{.out = out.write()});
        ASSERT_GT(pid, 0);
        out.closeWrite();
        std::optional<std::filesystem::path> copy;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!copy && std::chrono::steady_clock::now() < until) {
            for (const auto& folder : copyFoldersIn(bench.staging.path())) {
                if (std::filesystem::exists(bench.staging / folder / "update.deb")) {
                    copy = bench.staging / folder / "update.deb";
                }
            }
            std::this_thread::yield();
        }
        ::kill(pid, SIGSTOP);
        std::error_code error;
        const auto copied = copy ? std::filesystem::file_size(*copy, error) : 0;
        if (!copy || error || copied >= kLargePackage) {
            ::kill(pid, SIGCONT); // the copy was done already: try again
            awaitExit(pid);
            continue;
        }
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
        EXPECT_EQ(awaitExit(pid), static_cast<int>(UpdateInstallResult::stopped));
        EXPECT_EQ(readRest(out.read()),
                  "The update was not installed: A shutdown ended the install before it finished.\n75\n");
        EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty());
        EXPECT_FALSE(bench.dpkgRan());
        return;
    }
    FAIL() << "the copy was never caught while it ran";
}

/// The fields of a /proc/<pid>/stat line after the command's name: state is field 3.
std::vector<std::string> statFields(const std::string& stat) {
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields{"pid", "comm"};
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

/// Waits until the stand-in dpkg runs; false when the install ended first (it is reaped then).
bool dpkgStartsBeforeTheEnd(const InstallBench& bench, pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        if (std::filesystem::exists(bench.records / "pid")) {
            return true;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

/// dpkg ran at the niceness, scheduling, I/O class, processors and out-of-memory score of a fresh
/// process, in a session that is not the caller's.
void expectAFreshTreatment(const InstallBench& bench) {
    const auto stat = statFields(readFile(bench.records / "stat"));
    ASSERT_GT(stat.size(), 41u);
    EXPECT_EQ(stat[18], "0") << "niceness";
    EXPECT_EQ(stat[40], "0") << "SCHED_OTHER";
    EXPECT_NE(stat[5], std::to_string(::getsid(0))) << "not the caller's session";
    EXPECT_EQ(readFile(bench.records / "oom_score_adj"), "0\n");
    EXPECT_THAT(readFile(bench.records / "ionice"), testing::Not(HasSubstr("idle")));
    const auto allowedProcessors = [](const std::string& status) {
        const auto at = status.find("Cpus_allowed_list:");
        return status.substr(at, status.find('\n', at) - at);
    };
    EXPECT_EQ(allowedProcessors(readFile(bench.records / "status")), allowedProcessors(readFile("/proc/self/status")));
}

// How the caller had the kernel treat it (niceness, scheduling, I/O class, processors,
// out-of-memory score, interval timers) reaches neither the install nor dpkg, which runs in a
// session of its own, not the caller's.
TEST_F(ElevatedUpdateInstall, theCallersTreatmentReachesNeitherTheInstallNorDpkg) {
    // Started at idle priority on a busy machine, the install may reach the point where it stops
    // the caller's timers only after they ran out, which ends it before dpkg began: nothing is
    // half done then, and the timers are armed for twice as long.
    for (std::chrono::microseconds timers = 500ms; timers <= 32s; timers *= 2) {
        InstallBench bench;
        bench.holdDpkg();
        Pipe out;
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = startElevatedInstall(bench,
                                               CallerState{.out = out.write(), .lowlyTreated = true, .timers = timers});
        ASSERT_GT(pid, 0);
        out.closeWrite();
        if (!dpkgStartsBeforeTheEnd(bench, pid)) {
            ASSERT_FALSE(bench.dpkgRan()) << readRest(out.read());
            continue;
        }
        std::this_thread::sleep_until(started + timers + 100ms); // dpkg is held until the timers ran out
        bench.releaseDpkg();
        EXPECT_EQ(awaitExit(pid), 0) << readRest(out.read());
        ASSERT_TRUE(bench.dpkgFinished());
        expectAFreshTreatment(bench);
        return;
    }
    FAIL() << "the install never reached dpkg before the caller's timers ran out";
}

// A SIGKILL of the install while dpkg runs (the out-of-memory killer, a shutdown's last kill)
// ends neither dpkg nor its hold of the copy: dpkg finishes, its copy is removed after it, and the
// next start of the window shows its outcome, once.
TEST_F(ElevatedUpdateInstall, aKilledInstallLeavesDpkgToFinishAndItsOutcomeToTheNextStart) {
    InstallBench bench;
    bench.holdDpkg();
    const pid_t pid = startElevatedInstall(bench, CallerState{});
    ASSERT_GT(pid, 0);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(bench.records / "pid") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const auto copies = copyFoldersIn(bench.staging.path());
    ASSERT_EQ(copies.size(), 1u);
    const int folder = ::open((bench.staging / copies.front()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_NE(::flock(folder, LOCK_EX | LOCK_NB), 0) << "no next install takes dpkg's copy for a dead one's";
    ::close(folder);

    bench.releaseDpkg();
    const auto record = bench.awaitRecord();
    ASSERT_TRUE(record);
    EXPECT_TRUE(bench.dpkgFinished());
    EXPECT_THAT(copyFoldersIn(bench.staging.path()), testing::IsEmpty());
    EXPECT_THAT(readFile(bench.options.logFile), HasSubstr("The update 0.2.16.18 is installed.\n"));
    PreferenceStore preferences(bench.tools / "settings.conf");
    EXPECT_EQ(takeUpdateOutcome(preferences, bench.options.outcomeRecord).text, "The update 0.2.16.18 is installed.");
    EXPECT_EQ(takeUpdateOutcome(preferences, bench.options.outcomeRecord).text, std::nullopt) << "shown once";
}

} // namespace
} // namespace kelvara
