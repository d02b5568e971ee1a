/*
 * Implements the stop forwarding of StartupCancellation and its check and pause waits, which yield
 * and sleep while honouring a stop.
 */
#include "session/vehicle_startup_policy.h"

namespace kelvara {

StartupCancellation::StartupCancellation(CancelSignal outside, Clock& clock) : m_clock(&clock) {
    // The subscription is kept in m_outside, so forwarding lasts as long as this object.
    m_outside = outside.onFire([signal = m_signal]() mutable { signal.fire(); });
}

QCoro::Task<> StartupCancellation::check() {
    Deferred<> turn;
    // Resolving from a posted task resumes the await on a later event-loop turn, so a pending stop
    // can land first.
    detail::postToEventLoop([turn]() mutable { turn.resolve(); });
    co_await turn;
    if (cancelled()) {
        throw VehicleStartupCancelled();
    }
}

QCoro::Task<> StartupCancellation::pause(std::chrono::milliseconds duration) {
    auto checkTask = check();
    co_await std::move(checkTask);
    auto sleepTask = m_clock->sleep(duration, m_signal);
    const bool elapsed = co_await std::move(sleepTask);
    // A false result means the stop ended the sleep early.
    if (!elapsed) {
        throw VehicleStartupCancelled();
    }
    auto secondCheckTask = check();
    co_await std::move(secondCheckTask);
}

} // namespace kelvara
