#include "host/plain_process.h"

#include "core/posix_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kelvara {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kSafePath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
/// How often the child's end is looked for where the kernel offers no process descriptor.
constexpr std::chrono::milliseconds kReapInterval{20};
/// What is still read once the child has ended: a process it started may write on for ever.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::size_t kPieceSize = 4096;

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
/// ignores or blocks, and in a session of its own: no terminal's signals reach it, it cannot open
/// the caller's terminal, and the limit ends it with everything it started.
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
        ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes{};
};

/// One of the child's output pipes as this process reads it: kept in `kept` up to a limit, or
/// handed to the receiver.
struct ChildStream {
    Pipe* pipe;
    std::string* kept;
    std::size_t keptLimit;
    const PlainProcessOutput* onOutput;

    bool open() const { return pipe->readEnd() >= 0; }

    /// Reads what is there; closes the stream at its end or on an error.
    void readPiece() const {
        std::array<char, kPieceSize> buffer{};
        const ssize_t count = ::read(pipe->readEnd(), buffer.data(), buffer.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        if (count <= 0) {
            pipe->closeEnd(0);
            return;
        }
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(count));
        if (kept) {
            kept->append(piece.substr(0, keptLimit - std::min(keptLimit, kept->size())));
        } else if (*onOutput) {
            (*onOutput)(piece);
        }
    }
};

int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> reapIfEnded(pid_t pid) {
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid) {
        return status;
    }
    return std::nullopt;
}

void killAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL); // the child leads its own session and group
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

/// Reads what the child left in its pipes, without waiting for a writer that is still there.
void drain(const std::vector<ChildStream>& streams) {
    for (const auto& stream : streams) {
        if (!stream.open()) {
            continue;
        }
        ::fcntl(stream.pipe->readEnd(), F_SETFL, O_NONBLOCK);
        for (std::size_t read = 0; stream.open() && read < kDrainLimit; read += kPieceSize) {
            pollfd entry{.fd = stream.pipe->readEnd(), .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 0) <= 0) {
                break;
            }
            stream.readPiece();
        }
    }
}

/// How long a poll may wait: until `until`, and no longer than `tick`.
int pollTimeout(SteadyClock::time_point until, std::chrono::milliseconds tick) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, tick.count()));
}

/// How the watch of a child ended: its wait status; none when it was stopped or killed at its
/// limit, or when the wait ended while it ran on (`leftRunning`).
struct Supervision {
    std::optional<int> status;
    bool leftRunning{false};
};

/// Watches the child until it ends, reading its streams.
Supervision superviseChild(pid_t pid, const std::vector<ChildStream>& streams, const PlainProcessOptions& options) {
    const detail::FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = SteadyClock::now() + options.limit;
    std::optional<SteadyClock::time_point> killAt;
    auto tick = std::chrono::milliseconds(1000);
    if (ended.get() < 0) {
        tick = std::min(tick, kReapInterval);
    }
    if (options.whileWaiting) {
        tick = std::min(tick, options.waitTick);
    }
    for (;;) {
        if (const auto status = reapIfEnded(pid)) {
            drain(streams);
            if (options.whileWaiting) {
                options.whileWaiting();
            }
            return {killAt ? std::nullopt : status};
        }
        const auto until = killAt ? std::min(*killAt, deadline) : deadline;
        if (SteadyClock::now() >= until) {
            if (options.leaveRunning) {
                return {.status = std::nullopt, .leftRunning = true};
            }
            killAndReap(pid);
            return {};
        }
        std::vector<pollfd> watched;
        if (ended.get() >= 0) {
            watched.push_back({.fd = ended.get(), .events = POLLIN, .revents = 0});
        }
        const bool watchesStop = options.stopWhenReadable >= 0 && !killAt;
        if (watchesStop) {
            watched.push_back({.fd = options.stopWhenReadable, .events = POLLIN, .revents = 0});
        }
        const std::size_t firstStream = watched.size();
        for (const auto& stream : streams) {
            watched.push_back({.fd = stream.pipe->readEnd(), .events = POLLIN, .revents = 0});
        }
        const int ready = ::poll(watched.data(), watched.size(), pollTimeout(until, tick));
        if (options.whileWaiting) {
            options.whileWaiting();
        }
        if (ready <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (watched[firstStream + i].revents != 0) {
                streams[i].readPiece();
            }
        }
        if (watchesStop && watched[firstStream - 1].revents != 0) {
            if (options.leaveRunning) {
                return {.status = std::nullopt, .leftRunning = true};
            }
            ::kill(-pid, SIGTERM);
            killAt = SteadyClock::now() + options.stopGrace;
        }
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

    Pipe kept;
    Pipe handedOn;
    if (!kept.valid() || !handedOn.valid()) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Nothing the child asks is answered by whoever started this process, and nothing it writes
    // reaches their streams directly: a reader that went away or a stopped terminal cannot stop it.
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const bool toPipes = options.outputTo < 0;
    ::posix_spawn_file_actions_adddup2(
        &actions, !toPipes ? options.outputTo : (options.captureOutput ? kept.writeEnd() : handedOn.writeEnd()),
        STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, toPipes ? handedOn.writeEnd() : options.outputTo, STDERR_FILENO);
    const SpawnAttributes attributes;
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argv.data(),
                                     environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    kept.closeEnd(1);
    handedOn.closeEnd(1);
    if (failed != 0) {
        return std::nullopt;
    }
    PlainProcessResult result;
    std::vector<ChildStream> streams;
    if (toPipes) {
        streams.push_back({&handedOn, nullptr, 0, &options.onOutput});
    }
    if (toPipes && options.captureOutput) {
        streams.push_back({&kept, &result.standardOutput, options.outputLimit, &options.onOutput});
    }
    const auto supervision = superviseChild(pid, streams, options);
    if (supervision.leftRunning) {
        result.ended = false;
        return result;
    }
    if (!supervision.status) {
        return std::nullopt;
    }
    result.exitCode = exitCodeOf(*supervision.status);
    return result;
}

} // namespace kelvara
