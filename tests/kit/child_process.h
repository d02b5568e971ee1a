#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::test {

/// A child program with pipes on its standard input and output (standard error is discarded),
/// for tests that speak a line protocol to a real binary. The destructor kills the child by its
/// PID and reaps it, so no test leaves a process behind.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }

    /// Writes all of `text` to the child's input while collecting its output, so a child that
    /// answers while it reads cannot deadlock the test. False when the child stopped reading.
    bool write(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void closeInput();
    /// Closes the test's end of the child's output (the child's next write fails).
    void closeOutput();

    /// The next output line without its line feed; nullopt at the end of output. Throws
    /// std::runtime_error when no line arrives within `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Every remaining output line until the end of output.
    std::vector<std::string> readAllLines(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// The exit code, or 128 + signal number when a signal ended the child. Throws
    /// std::runtime_error after `timeout`.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool signalled() const { return m_signalled; }

private:
    bool pump(int timeoutMs, bool wantWrite); ///< reads output into the buffer; true when input is writable

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;
    bool m_outputEnded = false;
    std::optional<int> m_exitCode;
    bool m_signalled = false;
};

} // namespace kelvara::test
