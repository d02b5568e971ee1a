#include "host/plain_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kelvara {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kSafePath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::chrono::milliseconds kReapInterval{20};

class Pipe {
public:
    Pipe() {
        if (::pipe2(m_ends.data(), O_CLOEXEC) != 0) {
            m_ends = {-1, -1};
        }
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool valid() const { return m_ends[0] >= 0; }
    int readEnd() const { return m_ends[0]; }
    int writeEnd() const { return m_ends[1]; }
    void closeEnd(std::size_t which) {
        if (m_ends[which] >= 0) {
            ::close(m_ends[which]);
            m_ends[which] = -1;
        }
    }

private:
    std::array<int, 2> m_ends{-1, -1};
};

/// How a child starts: every signal at its default and none blocked, whatever this process
/// ignores or blocks, and in a process group of its own, so that a terminal's signals do not reach
/// it and the limit ends it with everything it started.
class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&m_attributes);
        sigset_t every;
        ::sigfillset(&every);
        ::posix_spawnattr_setsigdefault(&m_attributes, &every);
        sigset_t none;
        ::sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&m_attributes, &none);
        ::posix_spawnattr_setpgroup(&m_attributes, 0);
        ::posix_spawnattr_setflags(&m_attributes,
                                   POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes{};
};

int remainingMs(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Reads the child's output until it closes it or the deadline passes.
void collectOutput(int fd, SteadyClock::time_point deadline, std::size_t limit, std::string& output) {
    std::array<char, 4096> buffer{};
    while (SteadyClock::now() < deadline) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
            return;
        }
        if (count > 0 && output.size() < limit) {
            output.append(buffer.data(), std::min(static_cast<std::size_t>(count), limit - output.size()));
        }
    }
}

/// The child's exit status once it has ended before the deadline; none after it was killed.
std::optional<int> reap(pid_t pid, SteadyClock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (SteadyClock::now() >= deadline) {
            ::kill(-pid, SIGKILL); // the child leads its own group
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            return std::nullopt;
        }
        const timespec pause{.tv_sec = 0, .tv_nsec = std::chrono::nanoseconds(kReapInterval).count()};
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace

std::optional<PlainProcessResult> runPlainProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                  const PlainProcessOptions& options) {
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argvText) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::string pathVariable = kSafePath;
    std::array<char*, 2> environment{pathVariable.data(), nullptr};

    Pipe output;
    if (!output.valid()) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Nothing the child asks is answered by whoever started this process.
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput) {
        ::posix_spawn_file_actions_adddup2(&actions, output.writeEnd(), STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    }
    const SpawnAttributes attributes;
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argv.data(),
                                     environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    output.closeEnd(1);
    if (failed != 0) {
        return std::nullopt;
    }
    const auto deadline = SteadyClock::now() + options.limit;
    PlainProcessResult result;
    if (options.captureOutput) {
        collectOutput(output.readEnd(), deadline, options.outputLimit, result.standardOutput);
    }
    const auto status = reap(pid, deadline);
    if (!status) {
        return std::nullopt;
    }
    result.exitCode = exitCodeOf(*status);
    return result;
}

} // namespace kelvara
