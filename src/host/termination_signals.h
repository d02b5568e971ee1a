#pragma once

#include <chrono>
#include <csignal>

namespace kelvara {

/// While alive, SIGTERM, SIGINT and SIGHUP no longer end the process: their arrival is noted on
/// a pipe that `sleepUnlessSignalled` watches, so a run can take back what it changed before it
/// ends. The handler only writes one byte (async-signal-safe). One instance at a time.
class TerminationSignals {
public:
    TerminationSignals();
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

private:
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

    int m_readEnd{-1};
    int m_writeEnd{-1};
    int m_installed{0};
    struct sigaction m_previous[std::size(kSignals)]{};
    int m_failure{0};
};

} // namespace kelvara
