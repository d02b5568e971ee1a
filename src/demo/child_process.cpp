#include "demo/child_process.h"

#include "core/error.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace kelvara {
namespace {

using SteadyClock = std::chrono::steady_clock;

int msLeft(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

/// This process's environment with `changes` set, as "name=value" texts; made before the fork,
/// because a child of a threaded parent must not allocate.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(changes.begin(), changes.end(),
                                          [&](const auto& change) { return change.first == name; });
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (const std::string& text : texts) {
        result.push_back(const_cast<char*>(text.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

/// Runs in the forked child: nothing here may allocate or throw.
[[noreturn]] void execChild(const ChildOptions& options, pid_t starter, char* const* args, char* const* environment,
                            const int input[2], const int output[2], int error) {
    if (options.ownProcessGroup) {
        ::setpgid(0, 0);
    }
    // A starter that died before the request took hold sends no signal any more.
    if (options.endsWithStarter && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != starter)) {
        ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
        ::signal(number, SIG_DFL);
    }
    ::dup2(input[0], STDIN_FILENO);
    if (!options.inheritOutput) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(error, STDERR_FILENO);
    }
    ::execve(args[0], args, environment);
    ::_exit(127);
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : ChildProcess(ChildOptions{.argv = argv}) {}

ChildProcess::ChildProcess(const ChildOptions& options) {
    if (options.argv.empty()) {
        throw Error("ChildProcess: no program given");
    }
    // A child that dies must give the parent a failed write, not a SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        throw Error("ChildProcess: pipe failed");
    }
    const std::string errorPath = options.errorFile ? options.errorFile->string() : std::string("/dev/null");
    const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (error < 0) {
        throw Error("ChildProcess: cannot open " + errorPath);
    }
    std::vector<char*> args = pointers(options.argv);
    const std::vector<std::string> environmentTexts = childEnvironment(options.environment);
    std::vector<char*> environment = pointers(environmentTexts);
    const pid_t starter = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0) {
        ::close(error);
        throw Error("ChildProcess: fork failed");
    }
    if (m_pid == 0) {
        execChild(options, starter, args.data(), environment.data(), input, output, error);
    }
    if (options.ownProcessGroup) {
        ::setpgid(m_pid, m_pid); // also here, so that the group exists before the parent signals it
        m_groupLeader = true;
    }
    ::close(error);
    ::close(input[0]);
    ::close(output[1]);
    m_input = input[1];
    m_output = output[0];
    ::fcntl(m_input, F_SETFL, O_NONBLOCK);
    ::fcntl(m_output, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    closeInput();
    closeOutput();
    if (m_pid > 0 && !m_exitCode) {
        signal(SIGKILL);
        reap(true);
    }
}

bool ChildProcess::pump(int timeoutMs, bool wantWrite) {
    pollfd fds[2] = {{m_output, POLLIN, 0}, {m_input, POLLOUT, 0}};
    const bool reading = m_output >= 0 && !m_outputEnded;
    pollfd* first = reading ? &fds[0] : &fds[1];
    const int count = (reading ? 1 : 0) + (wantWrite ? 1 : 0);
    if (count == 0) {
        return false;
    }
    if (::poll(first, static_cast<nfds_t>(count), timeoutMs) <= 0) {
        return false;
    }
    if (reading && fds[0].revents != 0) {
        char chunk[65536];
        const ssize_t got = ::read(m_output, chunk, sizeof chunk);
        if (got > 0) {
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            m_outputEnded = true;
        }
    }
    return wantWrite && fds[1].revents != 0;
}

bool ChildProcess::write(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    std::size_t written = 0;
    while (written < text.size()) {
        if (SteadyClock::now() >= deadline) {
            throw Error("ChildProcess: the child did not read its input in time");
        }
        if (!pump(msLeft(deadline), true)) {
            continue;
        }
        const ssize_t count = ::write(m_input, text.data() + written, text.size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void ChildProcess::closeInput() {
    if (m_input >= 0) {
        ::close(m_input);
        m_input = -1;
    }
}

void ChildProcess::closeOutput() {
    if (m_output >= 0) {
        ::close(m_output);
        m_output = -1;
    }
}

bool ChildProcess::lineReady(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        if (m_buffer.find('\n') != std::string::npos || m_outputEnded || m_output < 0) {
            return true;
        }
        if (SteadyClock::now() >= deadline) {
            return false;
        }
        pump(msLeft(deadline), false);
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    if (!lineReady(timeout)) {
        throw Error("ChildProcess: no output line in time");
    }
    const std::size_t end = m_buffer.find('\n');
    if (end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
    }
    if (m_buffer.empty()) {
        return std::nullopt;
    }
    std::string line = std::move(m_buffer);
    m_buffer.clear();
    return line;
}

std::vector<std::string> ChildProcess::readAllLines(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    while (auto line = readLine(timeout)) {
        lines.push_back(*line);
    }
    return lines;
}

bool ChildProcess::reap(bool block) {
    if (m_exitCode) {
        return true;
    }
    if (m_groupLeader) {
        // Seen ended but not yet reaped, the child still holds its group's id: what it left in
        // the group is ended first, and no other process can have taken that id.
        siginfo_t info{};
        int seen = 0;
        do {
            seen = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        } while (seen < 0 && errno == EINTR);
        if (seen != 0 || info.si_pid != m_pid) {
            return false;
        }
        ::kill(-m_pid, SIGKILL);
    }
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != m_pid) {
        return false;
    }
    m_signalled = WIFSIGNALED(status);
    m_exitCode = m_signalled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return true;
}

bool ChildProcess::running() {
    return !reap(false);
}

int ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!reap(false)) {
        if (SteadyClock::now() >= deadline) {
            throw Error("ChildProcess: the child did not exit in time");
        }
        ::usleep(2000);
    }
    return *m_exitCode;
}

void ChildProcess::signal(int number) const {
    // The group's id is the child's PID; while the child is unreaped the id cannot be reused.
    ::kill(m_groupLeader ? -m_pid : m_pid, number);
}

bool ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (reap(false)) {
        return true;
    }
    signal(SIGTERM);
    const auto deadline = SteadyClock::now() + grace;
    while (!reap(false)) {
        if (SteadyClock::now() >= deadline) {
            signal(SIGKILL);
            reap(true);
            return false;
        }
        ::usleep(2000);
    }
    return true;
}

} // namespace kelvara
