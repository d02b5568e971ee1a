#include "kit/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kelvara::test {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    // A child that dies must give the test a failed write, not a SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("ChildProcess: pipe failed");
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid < 0) {
        throw std::runtime_error("ChildProcess: fork failed");
    }
    if (m_pid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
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
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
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
    const auto deadline = Clock::now() + timeout;
    std::size_t written = 0;
    while (written < text.size()) {
        if (Clock::now() >= deadline) {
            throw std::runtime_error("ChildProcess: the child did not read its input in time");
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

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        if (m_outputEnded || m_output < 0) {
            if (m_buffer.empty()) {
                return std::nullopt;
            }
            std::string line = std::move(m_buffer);
            m_buffer.clear();
            return line;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("ChildProcess: no output line in time");
        }
        pump(msLeft(deadline), false);
    }
}

std::vector<std::string> ChildProcess::readAllLines(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    while (auto line = readLine(timeout)) {
        lines.push_back(*line);
    }
    return lines;
}

int ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!m_exitCode) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_signalled = WIFSIGNALED(status);
            m_exitCode = m_signalled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            break;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("ChildProcess: the child did not exit in time");
        }
        ::usleep(2000);
    }
    return *m_exitCode;
}

} // namespace kelvara::test
