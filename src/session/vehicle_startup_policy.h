#pragma once

#include "core/async.h"
#include "core/cancel_signal.h"
#include "core/clock.h"
#include "core/deferred.h"
#include "core/error.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <string>

namespace kelvara {

/// The fixed limits of a vehicle start-up: connection attempts of the test controller and the
/// adapter identification rounds of the connection resolver.
struct VehicleStartupPolicy {
    int identificationRounds{2};
    int connectAttempts{3};
    std::chrono::milliseconds identificationTimeout{5000};
    std::chrono::milliseconds identificationPause{500};
    std::chrono::milliseconds startupBudget{35000};
    std::chrono::milliseconds retryPause{750};
    std::chrono::milliseconds readinessTimeout{2000};
};

/// "Vehicle connection cancelled."
class VehicleStartupCancelled : public Error {
public:
    VehicleStartupCancelled() : Error("Vehicle connection cancelled.") {}
};

/// A stop signal that every start-up wait races against. It fires when the outside signal it was
/// made from fires; waits run on `clock` so that tests decide when pauses end.
class StartupCancellation {
public:
    explicit StartupCancellation(CancelSignal outside, Clock& clock = Clock::system());

    bool cancelled() const { return m_signal.isFired(); }
    const CancelSignal& signal() const { return m_signal; }

    /// `check` and `pause` touch this object after their waits: it is a local of the start-up
    /// coroutine that awaits them, which outlives every wait it makes.
    /// Yields to the event loop once, then raises VehicleStartupCancelled when stopped.
    [[nodiscard]] QCoro::Task<> check();
    /// `check`, a wait of `duration` that a stop ends at once with VehicleStartupCancelled, `check`.
    [[nodiscard]] QCoro::Task<> pause(std::chrono::milliseconds duration);

    /// `work` raced against the stop (VehicleStartupCancelled) and `timeout` (TimeoutError with
    /// `timeoutMessage`). The work cannot be stopped from here: its owner must end it.
    template <typename T>
    [[nodiscard]] QCoro::Task<T> run(QCoro::Task<T> work, std::chrono::milliseconds timeout,
                                     std::string timeoutMessage);

private:
    CancelSignal m_signal;
    CancelSignal::Subscription m_outside;
    Clock* m_clock;
};

namespace detail {
template <typename T>
[[nodiscard]] QCoro::Task<T> raceAgainst(QCoro::Task<T> work, CancelSignal stop) {
    Deferred<T> outcome;
    (void)settleFrom(std::move(work), outcome);
    // The subscription ends with this frame, so a late stop never touches a finished race.
    auto subscription = stop.onFire(
        [outcome]() mutable { outcome.reject(std::make_exception_ptr(VehicleStartupCancelled())); });
    co_return co_await outcome;
}
} // namespace detail

template <typename T>
QCoro::Task<T> StartupCancellation::run(QCoro::Task<T> work, std::chrono::milliseconds timeout,
                                        std::string timeoutMessage) {
    auto racing = detail::raceAgainst(std::move(work), m_signal);
    auto limited = withTimeout(std::move(racing), timeout, std::move(timeoutMessage), *m_clock);
    co_return co_await std::move(limited);
}

} // namespace kelvara
