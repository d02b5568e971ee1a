#pragma once

#include "core/cancel_signal.h"
#include "core/clock.h"
#include "core/deferred.h"
#include "core/error.h"
#include "core/scope_exit.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace kelvara {

/// Receives every failure that escapes a detached task. The logger installs its F line
/// "Unhandled application error"; until then failures go to standard error.
using UnhandledErrorSink = std::function<void(std::exception_ptr error)>;
void setUnhandledErrorSink(UnhandledErrorSink sink);
void reportUnhandledError(std::exception_ptr error);

namespace detail {

template <typename T>
[[nodiscard]] QCoro::Task<> runDetached(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        reportUnhandledError(std::current_exception());
    }
}

template <typename T>
[[nodiscard]] QCoro::Task<> settleFrom(QCoro::Task<T> task, Deferred<T> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.resolve();
        } else {
            outcome.resolve(co_await std::move(task));
        }
    } catch (...) {
        outcome.reject(std::current_exception());
    }
}

[[nodiscard]] inline QCoro::Task<> rejectAfter(Clock& clock, std::chrono::milliseconds limit, CancelSignal stop,
                                               std::function<void()> expire) {
    auto sleeping = clock.sleep(limit, std::move(stop));
    const bool expired = co_await std::move(sleeping);
    if (expired) {
        expire();
    }
}

} // namespace detail

/// Tells coroutines and callbacks of an object whether it still exists: the object holds a
/// Lifetime, they hold a guard taken from it before their first wait and test it after every
/// wait, before they touch a member (docs/ARCHITECTURE.md, "Object lifetimes").
class Lifetime {
public:
    class Guard {
    public:
        explicit operator bool() const { return !m_token.expired(); }
        /// Ends the calling operation once the object is gone: throws StateError(`closed`), the
        /// text its caller is told, e.g. "The account session was closed before sign-in ended.".
        void require(const char* closed) const {
            if (m_token.expired()) {
                throw StateError(closed);
            }
        }

    private:
        friend class Lifetime;
        explicit Guard(std::weak_ptr<const int> token) : m_token(std::move(token)) {}
        std::weak_ptr<const int> m_token;
    };

    Lifetime() = default;
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    Guard guard() const { return Guard(m_token); }

private:
    std::shared_ptr<const int> m_token = std::make_shared<const int>(0);
};

/// Starts fire-and-forget work. A task nobody awaits would lose its failure silently, so an
/// escaped failure goes to the unhandled-error sink instead.
template <typename T>
void detach(QCoro::Task<T> task) {
    (void)detail::runDetached(std::move(task));
}

/// A task that completes as `deferred` settles, for the helpers that take tasks (withTimeout).
template <typename T>
[[nodiscard]] QCoro::Task<T> awaitDeferred(Deferred<T> deferred) {
    co_return co_await deferred;
}

/// What stops a wait early: the signal, and the failure the wait then ends with.
struct StopRequest {
    CancelSignal signal;
    std::function<std::exception_ptr()> failure;
};

/// Awaits `outcome` until it settles, until `limit` has passed (then it ends with
/// TimeoutError("... after <limit>: <message>")), or until `stop` fires, whichever comes first.
/// An early end goes through `endEarly` when given, so that the owner of the work can abort it
/// there; it must reject `outcome`. Whoever settles `outcome` late finds it settled and is ignored.
template <typename T>
[[nodiscard]] QCoro::Task<T> raceDeadline(Deferred<T> outcome, std::chrono::milliseconds limit, std::string message,
                                          Clock& clock, std::optional<StopRequest> stop = std::nullopt,
                                          std::function<void(std::exception_ptr)> endEarly = {}) {
    if (!endEarly) {
        endEarly = [outcome](std::exception_ptr error) mutable { outcome.reject(std::move(error)); };
    }
    CancelSignal::Subscription stopped;
    if (stop) {
        stopped = stop->signal.onFire([endEarly, failure = stop->failure] { endEarly(failure()); });
    }
    CancelSignal stopTimer;
    if (!outcome.isSettled()) {
        (void)detail::rejectAfter(clock, limit, stopTimer, [endEarly, limit, message] {
            endEarly(std::make_exception_ptr(TimeoutError(limit, message)));
        });
    }
    ScopeExit stopOnExit([stopTimer]() mutable { stopTimer.fire(); });
    co_return co_await outcome;
}

/// Awaits `task` for at most `limit`; then raises TimeoutError("... after <limit>: <message>").
/// The task itself cannot be stopped: it runs on, and its owner must make it end (close a socket,
/// abort a reply); its late result is dropped.
template <typename T>
[[nodiscard]] QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, std::string message,
                                         Clock& clock = Clock::system()) {
    Deferred<T> outcome;
    (void)detail::settleFrom(std::move(task), outcome);
    auto racing = raceDeadline(outcome, limit, std::move(message), clock);
    co_return co_await std::move(racing);
}

/// How an awaited task ended: its value, or the failure it ended with, captured rather than
/// thrown, so that the caller can test its guard before it touches anything.
template <typename T>
struct Settled {
    std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value{};
    std::exception_ptr failure{};

    explicit operator bool() const { return !failure; }
    void rethrowFailure() const {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
};

/// Awaits `task` to its end and never throws; see Settled.
template <typename T>
[[nodiscard]] QCoro::Task<Settled<T>> settled(QCoro::Task<T> task) {
    Settled<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome.value = co_await std::move(task);
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

} // namespace kelvara
