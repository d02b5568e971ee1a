#include "host/elevated_start.h"

#include "host/elevated_result.h"
#include "host/update_install_mode.h"
#include "host/vehicle_network_mode.h"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>

extern char** environ;

namespace kelvara {
namespace {

constexpr char kRefusedText[] =
    "Kelvara Desktop runs with administrator rights only to prepare the vehicle network adapter or to "
    "install its update. Start it as a normal user, not as root and not through pkexec.";

bool isQtVariable(std::string_view name) {
    return name.substr(0, 2) == "QT" || name.substr(0, 3) == "QML";
}

/// A resource limit as root's work needs it: at least `least`, or exactly `least` when `exact`.
struct LimitSetting {
    int resource;
    const char* name; ///< "limit on stack size"
    rlim_t least;
    bool exact;
};

constexpr rlim_t kUnlimited = RLIM_INFINITY;

// What root's work needs whatever its caller chose: a usual stack (a tiny one crashes the first
// deep call), room for memory, files and processes, no core file of root's memory in the caller's
// folder, and neither a file-size nor a CPU-time limit that ends dpkg half way. A limit already
// above its least stays as it is.
constexpr LimitSetting kElevatedLimits[] = {
    {RLIMIT_STACK, "limit on stack size", 8 << 20, false},   {RLIMIT_AS, "limit on address space", kUnlimited, false},
    {RLIMIT_DATA, "limit on data size", kUnlimited, false},  {RLIMIT_NOFILE, "limit on open files", 1024, false},
    {RLIMIT_CORE, "limit on core file size", 0, true},       {RLIMIT_NPROC, "limit on processes", 4096, false},
    {RLIMIT_FSIZE, "limit on file size", kUnlimited, false}, {RLIMIT_CPU, "limit on CPU time", kUnlimited, false},
};

bool isAtLeast(rlim_t value, rlim_t least) {
    return value == RLIM_INFINITY || (least != RLIM_INFINITY && value >= least);
}

/// Sets `limit`; the errno of the refusal, 0 when it holds.
int setLimit(const LimitSetting& limit) {
    rlimit value{};
    if (::getrlimit(limit.resource, &value) != 0) {
        return errno;
    }
    if (limit.exact) {
        value = {.rlim_cur = limit.least, .rlim_max = limit.least};
    } else if (isAtLeast(value.rlim_cur, limit.least)) {
        return 0;
    } else {
        value = {.rlim_cur = limit.least,
                 .rlim_max = isAtLeast(value.rlim_max, limit.least) ? value.rlim_max : limit.least};
    }
    return ::setrlimit(limit.resource, &value) == 0 ? 0 : errno;
}

std::optional<UnsetProcessSetting> setElevatedLimits() {
    for (const auto& limit : kElevatedLimits) {
        if (const int error = setLimit(limit); error != 0) {
            return UnsetProcessSetting{limit.name, error};
        }
    }
    return std::nullopt;
}

/// An interval timer survives exec: one the caller armed would end the mode with its signal.
void stopIntervalTimers() {
    const itimerval none{};
    for (const int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        ::setitimer(timer, &none, nullptr); // fails only for a timer number that does not exist
    }
}

int errnoUnless(bool succeeded) {
    return succeeded ? 0 : errno;
}

int setFreshNiceness() {
    return errnoUnless(::setpriority(PRIO_PROCESS, 0, 0) == 0);
}

int setFreshScheduling() {
    const sched_param priority{.sched_priority = 0};
    return errnoUnless(::sched_setscheduler(0, SCHED_OTHER, &priority) == 0);
}

/// No I/O class of its own, so the kernel derives it from the niceness, as for a fresh process.
int setFreshIoClass() {
    return errnoUnless(::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)) == 0);
}

/// Every processor: the kernel keeps those that exist and that the machine's own set allows.
int setFreshAffinity() {
    cpu_set_t every;
    CPU_ZERO(&every);
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        CPU_SET(cpu, &every);
    }
    return errnoUnless(::sched_setaffinity(0, sizeof(every), &every) == 0);
}

int setFreshOutOfMemoryScore() {
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = errnoUnless(::write(fd, "0", 1) == 1);
    ::close(fd);
    return error;
}

/// What the caller may have changed of how the kernel treats the process: a mode run at the lowest
/// priority, on one processor or first in line for the out-of-memory killer would leave dpkg half
/// done for as long as, or whenever, the caller likes.
std::optional<UnsetProcessSetting> setFreshTreatment() {
    const std::pair<const char*, int (*)()> settings[] = {
        {"niceness", setFreshNiceness},
        {"scheduling policy", setFreshScheduling},
        {"I/O class", setFreshIoClass},
        {"processor affinity", setFreshAffinity},
        {"out-of-memory score adjustment", setFreshOutOfMemoryScore},
    };
    for (const auto& [name, set] : settings) {
        if (const int error = set(); error != 0) {
            return UnsetProcessSetting{name, error};
        }
    }
    return std::nullopt;
}

} // namespace

bool isElevatedStart() {
    return ::geteuid() == 0 || std::getenv("PKEXEC_UID") != nullptr;
}

bool isElevatedMode(const std::vector<std::string>& arguments) {
    return isVehicleNetworkMode(arguments) || isUpdateInstallMode(arguments) || isVerifiedInstallMode(arguments);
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

std::string UnsetProcessSetting::text() const {
    return "The " + name + " cannot be set: " + std::error_code(error, std::generic_category()).message() + ".";
}

std::optional<UnsetProcessSetting> resetInheritedProcessState() {
    stopIntervalTimers();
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
    if (auto unset = setElevatedLimits()) {
        return unset;
    }
    return setFreshTreatment();
}

int refuseUnsetSetting(const UnsetProcessSetting& unset, std::ostream& out, std::ostream& messages) {
    messages << unset.text() << '\n' << std::flush;
    return reportElevatedOutcome(out, unset.text(), kSystemFailureBase + unset.error);
}

int runElevatedModes(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& messages,
                     const std::optional<UnsetProcessSetting>& unset) {
    removeQtEnvironment();
    if (unset && isElevatedMode(arguments)) {
        return refuseUnsetSetting(*unset, out, messages);
    }
    if (isVehicleNetworkMode(arguments)) {
        return runVehicleNetworkMode(arguments, out);
    }
    if (isUpdateInstallMode(arguments)) {
        return runUpdateInstallMode(arguments, out, messages);
    }
    if (isVerifiedInstallMode(arguments)) {
        return runVerifiedInstallMode(arguments, out, messages);
    }
    messages << kRefusedText << '\n' << std::flush;
    return reportElevatedResult(out, kElevatedStartRefused);
}

} // namespace kelvara
