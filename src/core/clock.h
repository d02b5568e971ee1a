#pragma once

#include "core/cancel_signal.h"
#include "core/utc_time.h"

#include <qcoro/qcorotask.h>

#include <chrono>

namespace kelvara {

/// Time as the system's waits see it. Behaviour that spans seconds (leases, back-off, retries,
/// budgets) takes a Clock so that tests can run it in milliseconds.
class Clock {
public:
    virtual ~Clock() = default;

    /// A monotonic reading; only differences between readings mean anything.
    virtual std::chrono::microseconds monotonicNow() const = 0;
    virtual UtcTime utcNow() const = 0;

    /// Completes after `duration` with true, or early with false when `cancel` fires.
    [[nodiscard]] virtual QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelSignal cancel = {}) = 0;

    /// The real clocks and Qt timers.
    static Clock& system();
};

/// A cancellable sleep on the system clock: true when the whole duration passed.
[[nodiscard]] QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelSignal cancel = {});

} // namespace kelvara
