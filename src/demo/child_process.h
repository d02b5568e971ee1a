#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara {

/// How a child program is started.
struct ChildOptions {
    std::vector<std::string> argv{}; ///< argv[0] is the program's path; no PATH lookup, no shell
    /// Variables set (or replaced) in the child's copy of this process's environment.
    std::vector<std::pair<std::string, std::string>> environment{};
    /// Standard error goes to this file (appended), to /dev/null when none.
    std::optional<std::filesystem::path> errorFile{};
    /// Standard output and error are this process's own (a program the user watches), and
    /// `readLine` sees nothing.
    bool inheritOutput{false};
    /// The child leads a process group of its own, so a Ctrl+C at the terminal reaches only the
    /// parent, which ends its children itself.
    bool ownProcessGroup{false};
    /// The kernel sends the child SIGTERM when the thread that started it ends, so a service is
    /// not left running when its starter is killed (SIGKILL runs no destructor). Start such a child
    /// from a thread that lives as long as its handle. Lost across a set-user-id program (sudo).
    bool endsWithStarter{false};
};

/// A child program with pipes on its standard input and output, for a line protocol with a real
/// binary. The destructor kills the child by its PID and reaps it, so no child outlives its
/// handle. Failures to start or timed-out waits throw Error.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    explicit ChildProcess(const ChildOptions& options);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }

    /// Writes all of `text` to the child's input while collecting its output, so a child that
    /// answers while it reads cannot deadlock. False when the child stopped reading.
    bool write(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void closeInput();
    /// Closes this end of the child's output (the child's next write fails).
    void closeOutput();

    /// Waits at most `timeout` for a whole output line (or the end of output); true when
    /// `readLine` would now return at once.
    bool lineReady(std::chrono::milliseconds timeout);
    /// The next output line without its line feed; nullopt at the end of output. Throws
    /// Error when no line arrives within `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Every remaining output line until the end of output.
    std::vector<std::string> readAllLines(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Whether the child has not ended yet (it is reaped when it has).
    bool running();
    /// The exit code, or 128 + signal number when a signal ended the child. Throws
    /// Error after `timeout`.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool signalled() const { return m_signalled; }
    /// Asks the child to end with SIGTERM and, when it has not within `grace`, kills it; reaps it
    /// either way. A child leading its own process group gets the signals with its group, so that
    /// nothing it started stays behind. True when it ended within `grace`.
    bool terminate(std::chrono::milliseconds grace);

private:
    bool pump(int timeoutMs, bool wantWrite); ///< reads output into the buffer; true when input is writable
    bool reap(bool block);
    void signal(int number) const;

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;
    bool m_outputEnded = false;
    std::optional<int> m_exitCode;
    bool m_signalled = false;
    bool m_groupLeader = false;
};

} // namespace kelvara
