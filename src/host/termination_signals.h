#pragma once

#include <chrono>
#include <csignal>
#include <initializer_list>
#include <vector>

namespace kelvara {

/// While alive, the given signals (SIGTERM, SIGINT and SIGHUP unless told) no longer end the
/// process: their arrival is noted on a pipe that `sleepUnlessSignalled` and `descriptor` watch, so
/// a run can take back what it changed before it ends. The handler only writes one byte
/// (async-signal-safe). One instance at a time.
class TerminationSignals {
public:
    explicit TerminationSignals(std::initializer_list<int> numbers = {SIGTERM, SIGINT, SIGHUP});
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;
    /// Puts back the handling that was in place before.
    ~TerminationSignals();

    /// The errno of the call that failed to set the catching up; 0 when the signals are caught.
    int failure() const { return m_failure; }
    /// True once one of the signals has arrived.
    bool arrived() const;
    /// Sleeps for `duration` or until one of the signals arrives; whether one has.
    bool sleepUnlessSignalled(std::chrono::milliseconds duration) const;
    /// Turns readable once one of the signals has arrived; -1 when the catching failed.
    int descriptor() const { return m_readEnd; }

private:
    struct Caught {
        int number;
        struct sigaction previous;
    };

    int m_readEnd{-1};
    int m_writeEnd{-1};
    std::vector<Caught> m_caught;
    int m_failure{0};
};

} // namespace kelvara
